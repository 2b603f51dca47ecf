// Starting, stopping and moving the endpoint, as the page drives it, and the pool following results.
#include "endpoint/controller.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "endpoint_harness.h"
#include "support/fixtures.h"
#include "support/proxy_servers.h"

namespace qrl::endpoint {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

class ControllerTest : public ::testing::Test {
 protected:
  void TearDown() override { net::clearAllowedEndpointsForTesting(); }
  std::vector<Json> events() {
    const std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  EndpointController::Emit recorder() {
    return [this](const std::string& name, const Json& payload) {
      const std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(name, "endpoint:status");
      events_.push_back(payload);
    };
  }

  qrl::testing::TempHome home_;
  std::mutex mu_;
  std::vector<Json> events_;
};

std::string addrOf(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST_F(ControllerTest, StartTwiceStopTwice) {
  const std::uint16_t port = testing::freePort();
  ASSERT_TRUE(saveEndpointSettings({static_cast<std::int64_t>(port), "sticky", 5}));
  EndpointController control(recorder(), testing::shortTimeouts());
  auto addr = control.start();
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(*addr, addrOf(port));
  EXPECT_EQ(*control.start(), addrOf(port));  // already running: its address, no event
  EXPECT_EQ(control.running()->picker().mode(), "sticky");
  EXPECT_EQ(
      control.status(),
      (Json{
          {"port", port}, {"mode", "sticky"}, {"rotateMin", 5}, {"running", true}, {"addr", addrOf(port)}}));
  control.stop();
  control.stop();
  EXPECT_EQ(events(), (std::vector<Json>{Json{{"running", true}, {"addr", addrOf(port)}},
                                         Json{{"running", false}}, Json{{"running", false}}}));
  EXPECT_FALSE(RawClient(port).connected());
  EXPECT_EQ(control.status()["running"], false);
  EXPECT_FALSE(control.status().contains("addr"));
}

TEST_F(ControllerTest, ConcurrentStartsLeaveOneEndpointAndNoStrayListener) {
  const std::uint16_t port = testing::freePort();
  ASSERT_TRUE(saveEndpointSettings({static_cast<std::int64_t>(port), "random", 10}));
  EndpointController control(recorder(), testing::shortTimeouts());
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto a = control.start();
      const std::lock_guard<std::mutex> lock(mu);
      answers.push_back(a ? *a : "error: " + a.error().message());
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& a : answers)
    EXPECT_EQ(a, addrOf(port));
  EXPECT_EQ(events().size(), 1U);
  control.stop();
  EXPECT_FALSE(RawClient(port).connected());
}

TEST_F(ControllerTest, SavingReconfiguresInPlaceOrMovesToTheNewPort) {
  const std::uint16_t first = testing::freePort();
  ASSERT_TRUE(saveEndpointSettings({static_cast<std::int64_t>(first), "random", 10}));
  EndpointController control(recorder(), testing::shortTimeouts());
  ASSERT_TRUE(control.start());
  const auto original = control.running();

  auto same = control.save({static_cast<std::int64_t>(first), "roundrobin", 10});
  ASSERT_TRUE(same);
  EXPECT_EQ(control.running(), original);
  EXPECT_EQ(original->picker().mode(), "roundrobin");
  EXPECT_EQ(events().size(), 1U);  // only the start

  const std::uint16_t second = testing::freePort();
  auto moved = control.save({static_cast<std::int64_t>(second), "roundrobin", 10});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ((*moved)["addr"], addrOf(second));
  EXPECT_EQ(events().back(), (Json{{"running", true}, {"addr", addrOf(second)}}));
  EXPECT_TRUE(RawClient(second).connected());
  EXPECT_FALSE(RawClient(first).connected());

  // A port taken by someone else: the old endpoint keeps running and the failure is reported.
  auto blocker = LocalEndpoint::create(control.running()->runtime(), [] { return PoolSnapshot(); },
                                       {testing::freePort(), "random", 10});
  ASSERT_TRUE(blocker);
  auto refused = control.save({(*blocker)->port(), "roundrobin", 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(events().back()["running"], true);
  EXPECT_EQ(events().back()["addr"], addrOf(second));
  EXPECT_EQ(events().back()["err"], refused.error().message());
  EXPECT_EQ(control.running()->port(), second);
  (*blocker)->close();
}

TEST_F(ControllerTest, StartOnAPortInUseReportsTheFailure) {
  EndpointRuntime runtime(1);
  auto blocker =
      LocalEndpoint::create(runtime, [] { return PoolSnapshot(); }, {testing::freePort(), "random", 10});
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(saveEndpointSettings({(*blocker)->port(), "random", 10}));
  EndpointController control(recorder(), testing::shortTimeouts());
  auto addr = control.start();
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().message(), "listen tcp " + (*blocker)->addr() + ": bind: address already in use");
  EXPECT_EQ(events(), (std::vector<Json>{Json{{"running", false}, {"err", addr.error().message()}}}));
  (*blocker)->close();
}

TEST_F(ControllerTest, AResultArrivingMidStreamIsPickedByTheNextRequest) {
  qrl::testing::Socks5Server socks5;
  const std::uint16_t port = testing::freePort();
  ASSERT_TRUE(saveEndpointSettings({static_cast<std::int64_t>(port), "random", 10}));
  EndpointController control(recorder(), testing::shortTimeouts());
  ASSERT_TRUE(control.start());
  auto connect = [&] {
    RawClient c(port);
    c.send("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    return c.readAll();
  };
  EXPECT_NE(connect().find("no working proxies in pool"), std::string::npos);

  std::vector<prober::Result> results(1);
  results[0].Proxy = testing::upstream(socks5.port(), "");
  results[0].Alive = false;
  control.updatePool(results, 0);
  EXPECT_NE(connect().find("no working proxies in pool"), std::string::npos);
  results.emplace_back(results[0]);
  results[1].Alive = true;
  results[1].Protocol = "socks5";
  control.updatePool(results, 1);
  const std::string reply = connect();
  EXPECT_EQ(socks5.stats().connections, 1U) << reply;  // tried that upstream, and with SOCKS5 only
  control.stop();
}

TEST_F(ControllerTest, BoundMethodsOfTheApplication) {
  app::App application;
  auto view = application.call("GetEndpoint", Json::array());
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, (Json{{"port", 8899}, {"mode", "random"}, {"rotateMin", 10}, {"running", false}}));
  auto bad = application.call("SaveEndpoint", Json::array({"port"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "SaveEndpoint: invalid settings argument");
  const std::uint16_t port = testing::freePort();
  auto saved =
      application.call("SaveEndpoint", Json::array({Json{{"port", port}, {"mode", "x"}, {"rotateMin", 0}}}));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["mode"], "random");
  auto started = application.call("StartEndpoint", Json::array());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, addrOf(port));
  EXPECT_TRUE(application.call("StopEndpoint", Json::array()));
  EXPECT_FALSE(RawClient(port).connected());
}

}  // namespace
}  // namespace qrl::endpoint

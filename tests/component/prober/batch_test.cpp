// Batch testing against loopback proxies: bounded parallelism, streaming order, a consumer that stops
// reading, cancellation, and hostile proxies that must never hold a worker past its time-out.
#include "prober/batch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/descriptors.h"
#include "base/thread_start.h"
#include "component/prober/proxy_record.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;
using qrl::testing::ForwardingHttpProxy;
using qrl::testing::HostileServer;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::TestHttpServer;
using testing::proxyAt;

// Liveness answers are slowed for requests relayed by the proxy that marks itself "slow".
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web.route("/generate_204", [](const HttpExchange& x) {
      const auto mark = x.headers.find("x-test-proxy");
      if (mark != x.headers.end() && mark->second == "slow") std::this_thread::sleep_for(700ms);
      return HttpReply{204, {}, ""};
    });
    web.route("/get", [](const HttpExchange&) { return HttpReply{200, {}, R"({"headers":{}})"}; });
    tester.Timeout = 5s;
    tester.JudgeEndpoints = {web.url("/generate_204")};
    tester.HeaderEchoEndpoints = {web.url("/get")};
  }

  static ForwardingHttpProxy::Options marked(const std::string& name) {
    ForwardingHttpProxy::Options o;
    o.addHeaders = {{"X-Test-Proxy", name}};
    return o;
  }

  TestHttpServer web;
  Tester tester;
};

TEST_F(BatchTest, StreamDeliversInFinishingOrderAndAllInInputOrder) {
  ForwardingHttpProxy slow(marked("slow")), fast1(marked("fast")), fast2(marked("fast"));
  const std::vector<scrape::Proxy> list = {proxyAt(slow.address()), proxyAt(fast1.address()),
                                           proxyAt(fast2.address())};

  TestStream stream(tester, Context::background(), list, 2);
  std::vector<std::int64_t> order;
  while (auto r = stream.next()) {
    EXPECT_TRUE(r->Alive) << r->Err;
    order.push_back(r->Proxy.Port);
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], fast1.port());
  EXPECT_EQ(order[1], fast2.port());
  EXPECT_EQ(order[2], slow.port());

  const auto all = TestAll(tester, Context::background(), list, 2);
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(all[i].Proxy.Port, list[i].Port);
}

TEST_F(BatchTest, EmptyListsAndSingleWorker) {
  TestStream empty(tester, Context::background(), {}, 4);
  EXPECT_FALSE(empty.next().has_value());
  EXPECT_TRUE(TestAll(tester, Context::background(), {}, 4).empty());

  ForwardingHttpProxy a, b;
  TestStream serial(tester, Context::background(), {proxyAt(a.address()), proxyAt(b.address())}, 0);
  int n = 0;
  while (serial.next())
    ++n;
  EXPECT_EQ(n, 2);
}

// With fewer threads than asked for, the batch tests with those it gets: every proxy still gets its
// result, and none is reported dead for want of a thread.
TEST_F(BatchTest, RefusedThreadsMeanFewerWorkersNotLostResults) {
  ForwardingHttpProxy a, b, c;
  const std::vector<scrape::Proxy> list = {proxyAt(a.address()), proxyAt(b.address()), proxyAt(c.address())};
  for (const long allowed : {0L, 1L, 2L}) {
    SCOPED_TRACE(allowed);
    limitThreadStartsForTesting(allowed);
    std::vector<Result> streamed;
    {
      TestStream stream(tester, Context::background(), list, 3);
      while (auto r = stream.next())
        streamed.push_back(std::move(*r));
    }
    const auto all = TestAll(tester, Context::background(), list, 3);
    limitThreadStartsForTesting(-1);
    EXPECT_EQ(streamed.size(), 3u);
    for (const auto& r : streamed)
      EXPECT_TRUE(r.Alive) << r.Err;
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(all[i].Proxy.Port, list[i].Port);
      EXPECT_TRUE(all[i].Alive) << all[i].Err;
    }
  }
}

// Lowers the soft open-file limit so that exactly `room` more descriptors may be opened; restores it.
class FreeDescriptors {
 public:
  explicit FreeDescriptors(std::size_t room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = saved_.rlim_cur - freeDescriptors() + room;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FreeDescriptors(const FreeDescriptors&) = delete;
  FreeDescriptors& operator=(const FreeDescriptors&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Asked for more parallel tests than the open-file limit leaves room for, a batch runs as many as fit.
// More would each hold a driver's wake-up pair and wait for a connection's descriptor inside their
// time-outs, and live proxies would come back dead.
TEST_F(BatchTest, ParallelTestsFitTheFreeDescriptors) {
  std::mutex mu;
  std::size_t inFlight = 0;
  std::size_t peak = 0;
  // Answers the proxied requests itself, as a proxy whose upstream costs nothing would.
  TestHttpServer relay;
  relay.route("/generate_204", [&](const HttpExchange&) {
    {
      const std::lock_guard lock(mu);
      peak = std::max(peak, ++inFlight);
    }
    std::this_thread::sleep_for(100ms);
    {
      const std::lock_guard lock(mu);
      --inFlight;
    }
    return HttpReply{204, {}, ""};
  });
  relay.route("/get", [](const HttpExchange& x) { return qrl::testing::echoHeaders(x); });
  const auto loopback = *net::IpAddress::parse("127.0.0.1");
  net::allowEndpointForTesting(loopback, relay.port());
  tester.JudgeEndpoints = {relay.url("/generate_204")};
  tester.HeaderEchoEndpoints = {relay.url("/get")};
  const std::vector<scrape::Proxy> list(16, proxyAt("127.0.0.1:" + std::to_string(relay.port())));
  constexpr std::size_t kRoom = 3;  // tests the descriptors leave room for

  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "TestStream" : "TestAll");
    {
      const std::lock_guard lock(mu);  // the relay's threads write it
      peak = 0;
    }
    std::vector<Result> results;
    {
      const FreeDescriptors limit(kDescriptorReserve + kRoom * kDescriptorsPerTest);
      ASSERT_TRUE(limit.ok());
      if (streamed) {
        TestStream stream(tester, Context::background(), list, 16);
        while (auto r = stream.next())
          results.push_back(std::move(*r));
      } else {
        results = TestAll(tester, Context::background(), list, 16);
      }
    }
    EXPECT_EQ(results.size(), list.size());
    for (const Result& r : results)
      EXPECT_TRUE(r.Alive) << r.Err;
    const std::lock_guard lock(mu);
    EXPECT_LE(peak, kRoom);
  }
  net::forgetEndpointForTesting(loopback, relay.port());
}

// Workers hand results over only when the consumer takes them, so a consumer that pauses stalls them.
TEST_F(BatchTest, PausedConsumerStallsWorkers) {
  std::vector<std::unique_ptr<ForwardingHttpProxy>> proxies;
  std::vector<scrape::Proxy> list;
  for (int i = 0; i < 6; ++i) {
    proxies.push_back(std::make_unique<ForwardingHttpProxy>());
    list.push_back(proxyAt(proxies.back()->address()));
  }
  TestStream stream(tester, Context::background(), list, 2);
  ASSERT_TRUE(stream.next().has_value());
  std::this_thread::sleep_for(500ms);  // the consumer pauses
  std::size_t started = 0;
  for (const auto& p : proxies)
    started += p->stats().connections > 0 ? 1 : 0;
  EXPECT_LE(started, 3u);  // the one taken, plus two workers holding finished results
  int rest = 0;
  while (stream.next())
    ++rest;
  EXPECT_EQ(rest, 5);
}

TEST_F(BatchTest, CancellationClosesTheStream) {
  std::vector<std::unique_ptr<ForwardingHttpProxy>> proxies;
  std::vector<scrape::Proxy> list;
  for (int i = 0; i < 8; ++i) {
    proxies.push_back(std::make_unique<ForwardingHttpProxy>(marked("slow")));
    list.push_back(proxyAt(proxies.back()->address()));
  }
  auto ctx = Context::withCancel(Context::background());
  TestStream stream(tester, ctx, list, 2);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  int delivered = 0;
  while (auto r = stream.next()) {
    ++delivered;
    EXPECT_FALSE(r->Alive);  // cancelled mid-test
  }
  canceller.join();
  EXPECT_LT(delivered, 8);
  std::size_t started = 0;
  for (const auto& p : proxies)
    started += p->stats().connections > 0 ? 1 : 0;
  EXPECT_LE(started, 3u);  // no new test after cancellation
}

TEST_F(BatchTest, AllWithCancelledContextGivesBareDeadResults) {
  ForwardingHttpProxy a, b;
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  const auto all = TestAll(tester, ctx, {proxyAt(a.address()), proxyAt(b.address())}, 4);
  ASSERT_EQ(all.size(), 2u);
  for (const Result& r : all) {
    EXPECT_FALSE(r.Alive);
    EXPECT_TRUE(r.Err.empty());
  }
  EXPECT_EQ(a.stats().connections + b.stats().connections, 0u);
}

// Every hostile proxy ends up dead within its time-out (plus a margin), whatever protocol is tried.
TEST_F(BatchTest, HostileProxiesNeverHoldAWorker) {
  using Mode = HostileServer::Mode;
  std::vector<std::unique_ptr<HostileServer>> servers;
  std::vector<scrape::Proxy> list;
  for (Mode m : {Mode::kGarbage, Mode::kDripOneBytePerSecond, Mode::kNeverAnswer, Mode::kEndlessHeaders}) {
    servers.push_back(std::make_unique<HostileServer>(m));
    for (const char* protocol : {"http", "socks5", "socks4"})
      list.push_back(proxyAt(servers.back()->address(), protocol));
  }
  tester.Timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  const auto all = TestAll(tester, Context::background(), list, static_cast<int>(list.size()));
  const auto took = std::chrono::steady_clock::now() - start;
  for (const Result& r : all)
    EXPECT_FALSE(r.Alive) << r.Proxy.Addr() << " " << r.Proxy.Protocol;
  EXPECT_LT(took, 20s) << "a hostile proxy held a worker far past its time-out";
}

}  // namespace
}  // namespace qrl::prober

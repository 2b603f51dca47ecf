// Automation through the application object against loopback proxies and services: the re-check
// publishes and delivers what still works; a cancelled cycle and a scan during the refresh leave the
// results and the stores as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "config/storage.h"
#include "net/outbound_policy.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/proxy_servers.h"
#include "support/recording_shell.h"

namespace qrl::app {
namespace {

using namespace std::chrono_literals;
using qrl::testing::ForwardingHttpProxy;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;

ForwardingHttpProxy::Options at(int host) {
  ForwardingHttpProxy::Options o;
  o.bindAddress = "203.0.113." + std::to_string(host);
  return o;
}

class AutomationAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qrl::testing::enterPrivateNetwork(); }

  void SetUp() override {
    web.route("/generate_204", [this](const HttpExchange&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(livenessDelayMs.load()));
      return HttpReply{204, {}, ""};
    });
    web.route("/get", qrl::testing::echoHeaders);
    web.route("/ip", [](const HttpExchange&) { return HttpReply{200, {}, "198.51.100.77\n"}; });
    AppOptions options;
    options.loadCatalogue = [](const ContextPtr&) -> Expected<catalog::Artifact> {
      return Error("no catalogue");
    };
    options.resolver = [](std::string_view) { return std::vector<net::IpAddress>{}; };
    options.tuneTester = [this](prober::Tester& t) {
      t.Timeout = 10s;
      t.JudgeEndpoints = {web.url("/generate_204")};
      t.HeaderEchoEndpoints = {web.url("/get")};
      t.AddressEchoEndpoints = {web.url("/ip")};
    };
    app = std::make_unique<App>(std::move(options));
    app->startup({shell, Context::background()});
  }

  // Two live proxies in the current results, from a list test.
  void scanTwo() {
    const std::string list = first.address() + "\n" + second.address() + "\n";
    ASSERT_TRUE(app->call("TestList", Json::array({list, Json{{"concurrency", 2}}})));
    ASSERT_TRUE(shell->waitFor("scan:done"));
    ASSERT_EQ(app->scanResults().size(), 2u);
  }

  std::int64_t checksOf(const std::string& address) {
    const Json doc = Json::parse(qrl::testing::readFile(config::configDir() / "history.json"));
    return doc.contains(address) ? doc[address].value("checks", std::int64_t{0}) : 0;
  }

  std::vector<std::string> autoTrail() {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) {
      if (!e.name.starts_with("auto:") || e.name == "auto:status") continue;
      if (e.payload.is_string()) {
        out.push_back(e.name + ":" + e.payload.get<std::string>());
      } else if (e.payload.contains("phase")) {
        out.push_back(e.name + ":" + e.payload["phase"].get<std::string>());
      } else {
        out.push_back(e.name + ":" + e.payload.value("sink", ""));
      }
    }
    return out;
  }

  bool waitCycleEnd(std::size_t endings) {
    return qrl::testing::waitFor(
        [&] {
          std::size_t n = 0;
          for (const auto& e : shell->events()) {
            if (e.name == "auto:warn" && e.payload.is_string() &&
                e.payload.get<std::string>().find("nothing pushed") != std::string::npos)
              ++n;
            if (e.name == "auto:warn" && e.payload.is_string() &&
                e.payload.get<std::string>().starts_with("a scan started"))
              ++n;
            if (e.name == "auto:cycle" && e.payload.value("phase", "") == "done") ++n;
          }
          return n >= endings;
        },
        20s);
  }

  qrl::testing::TempHome home;
  std::atomic<int> livenessDelayMs{0};
  qrl::testing::TestHttpServer web;
  ForwardingHttpProxy first{at(21)};
  std::unique_ptr<ForwardingHttpProxy> secondOwner = std::make_unique<ForwardingHttpProxy>(at(22));
  ForwardingHttpProxy& second = *secondOwner;
  std::shared_ptr<qrl::testing::RecordingShell> shell = std::make_shared<qrl::testing::RecordingShell>();
  std::unique_ptr<App> app;
};

TEST_F(AutomationAppTest, RunNowRechecksPublishesAndWritesTheFile) {
  scanTwo();
  const std::string gone = second.address();
  secondOwner.reset();  // stops working
  const auto out = home.root() / "lists" / "working.txt";
  Json settings = {{"exportEnabled", true}, {"exportPath", out.string()}};
  ASSERT_TRUE(app->call("SaveAutomation", Json::array({settings})));
  ASSERT_TRUE(app->call("RunAutomationNow", Json::array()));
  ASSERT_TRUE(waitCycleEnd(1));
  EXPECT_EQ(autoTrail(), (std::vector<std::string>{"auto:cycle:recheck", "auto:cycle:rechecked",
                                                   "auto:push:file", "auto:cycle:done"}));
  const auto results = app->scanResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Proxy.Addr(), first.address());
  EXPECT_EQ(qrl::testing::readFile(out), first.address() + "\n");
  EXPECT_EQ(checksOf(first.address()), 2);
  EXPECT_EQ(checksOf(gone), 2);  // the failed re-check is recorded too
  EXPECT_EQ(app->workingPoolForEndpoint(0).size(), 1u);
}

TEST_F(AutomationAppTest, SavingDuringACycleCancelsItAndKeepsEverything) {
  scanTwo();
  const auto before = app->scanResults();
  livenessDelayMs = 4000;  // the re-check's tests hang until the save cancels them
  const auto out = home.root() / "never.txt";
  app->automationControl().setMinute(10ms);
  Json settings = {
      {"enabled", true}, {"intervalMin", 5}, {"exportEnabled", true}, {"exportPath", out.string()}};
  ASSERT_TRUE(app->call("SaveAutomation", Json::array({settings})));
  ASSERT_TRUE(shell->waitFor("auto:cycle"));
  std::this_thread::sleep_for(300ms);
  settings["enabled"] = false;
  ASSERT_TRUE(app->call("SaveAutomation", Json::array({settings})));
  ASSERT_TRUE(waitCycleEnd(1));
  const auto trail = autoTrail();
  EXPECT_EQ(trail, (std::vector<std::string>{"auto:cycle:recheck",
                                             "auto:warn:automation cycle cancelled; nothing pushed"}));
  const auto after = app->scanResults();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].Alive);
    EXPECT_EQ(after[i].Proxy.Key(), before[i].Proxy.Key());
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(checksOf(first.address()), 1);
  EXPECT_EQ(checksOf(second.address()), 1);
}

TEST_F(AutomationAppTest, AScanDuringTheRefreshKeepsItsResults) {
  scanTwo();
  livenessDelayMs = 1500;
  const auto out = home.root() / "never.txt";
  Json settings = {{"exportEnabled", true}, {"exportPath", out.string()}};
  ASSERT_TRUE(app->call("SaveAutomation", Json::array({settings})));
  ASSERT_TRUE(app->call("RunAutomationNow", Json::array()));
  ASSERT_TRUE(shell->waitFor("auto:cycle"));
  std::this_thread::sleep_for(200ms);
  // A short scan of one dead address starts and finishes while the re-check waits.
  ASSERT_TRUE(app->call("TestList", Json::array({"203.0.113.99:10\n", Json{{"concurrency", 1}}})));
  ASSERT_TRUE(shell->waitFor("scan:done", 2));
  ASSERT_TRUE(waitCycleEnd(1));
  EXPECT_EQ(autoTrail().back(), "auto:warn:a scan started during re-check; skipping push this cycle");
  const auto results = app->scanResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Proxy.Addr(), "203.0.113.99:10");
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The fresh scrape of a cycle loads the catalogue as a scan does: without the service, from the kept copy.
TEST_F(AutomationAppTest, FreshScrapeWithoutTheServiceUsesTheKeptCatalogue) {
  net::allowEndpointForTesting(*net::IpAddress::parse("127.0.0.1"), web.port());
  web.route("/list", [this](const HttpExchange&) { return HttpReply{200, {}, first.address() + "\n"}; });
  const auto out = home.root() / "lists" / "working.txt";
  Json settings = {{"autoScrape", true}, {"exportEnabled", true}, {"exportPath", out.string()}};
  ASSERT_TRUE(app->call("SaveAutomation", Json::array({settings})));

  // No kept copy: the cycle ends with the load's error, as it always did.
  ASSERT_TRUE(app->call("RunAutomationNow", Json::array()));
  ASSERT_TRUE(waitCycleEnd(1));
  EXPECT_EQ(autoTrail().at(1), "auto:warn:no catalogue");
  EXPECT_FALSE(std::filesystem::exists(out));

  catalog::Artifact kept;
  kept.SchemaVersion = 1;
  catalog::Source list;
  list.ID = 1;
  list.URL = web.url("/list");
  list.ParserKind = "raw_txt";
  list.TypeHint = "http";
  list.Status = "active";
  kept.Sources = {list};
  ASSERT_TRUE(keepCatalogue(kept).ok());
  ASSERT_TRUE(app->call("RunAutomationNow", Json::array()));
  ASSERT_TRUE(waitCycleEnd(2));
  EXPECT_EQ(autoTrail().back(), "auto:cycle:done");
  EXPECT_EQ(qrl::testing::readFile(out), first.address() + "\n");
}

}  // namespace
}  // namespace qrl::app

// Scans through the application object against loopback proxies, pages and services: the event stream
// of full scans and list tests, stopping, pausing, superseding, the stores and export.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/scan_scrape.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "config/storage.h"
#include "export/formats.h"
#include "net/outbound_policy.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/proxy_servers.h"
#include "support/recording_shell.h"

namespace qrl::app {
namespace {

using namespace std::chrono_literals;
using qrl::testing::echoHeaders;
using qrl::testing::ForwardingHttpProxy;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::RecordingShell;
using qrl::testing::Socks5Server;
using qrl::testing::TempHome;
using qrl::testing::TestHttpServer;

catalog::Source source(std::int64_t id, std::string url, std::string kind, std::string rule = "",
                       std::string hint = "") {
  catalog::Source s;
  s.ID = id;
  s.URL = std::move(url);
  s.ParserKind = std::move(kind);
  s.ParserRule = std::move(rule);
  s.TypeHint = std::move(hint);
  s.Status = "active";
  return s;
}

// The list parser refuses loopback proxies, so the proxies of these tests live on documentation-range
// addresses of a private network.
ForwardingHttpProxy::Options at(int host) {
  ForwardingHttpProxy::Options o;
  o.bindAddress = "203.0.113." + std::to_string(host);
  return o;
}

std::unique_ptr<ForwardingHttpProxy> proxyAt(int host) {
  return std::make_unique<ForwardingHttpProxy>(at(host));
}

constexpr const char* kPublicAddress = "198.51.100.77";

std::string portOf(const std::string& address) {
  return address.substr(address.rfind(':') + 1);
}

std::set<std::int64_t> resultPorts(const std::vector<prober::Result>& results) {
  std::set<std::int64_t> ports;
  for (const auto& r : results)
    ports.insert(r.Proxy.Port);
  return ports;
}

class ScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qrl::testing::enterPrivateNetwork(); }

  void SetUp() override {
    // The lists of these scans are served from loopback, which sources may not reach otherwise.
    net::allowEndpointForTesting(*net::IpAddress::parse("127.0.0.1"), web.port());
    web.route("/generate_204", [this](const HttpExchange&) {
      std::this_thread::sleep_for(livenessDelay);
      return HttpReply{204, {}, ""};
    });
    web.route("/get", echoHeaders);
    // The address this machine has on the internet, as the address echo reports it.
    web.route("/ip", [this](const HttpExchange&) {
      std::this_thread::sleep_for(addressEchoDelay);
      return HttpReply{200, {}, std::string(kPublicAddress) + "\n"};
    });
  }

  std::unique_ptr<App> makeApp(CatalogueLoader loader = {}, std::shared_ptr<Shell> useShell = nullptr) {
    AppOptions options;
    options.loadCatalogue =
        loader ? std::move(loader) : [](const ContextPtr&) -> Expected<catalog::Artifact> {
      return Error("no catalogue in this test");
    };
    options.resolver = [](std::string_view) { return std::vector<net::IpAddress>{}; };
    options.tuneTester = [this](prober::Tester& t) {
      t.Timeout = 3s;
      t.JudgeEndpoints = {web.url("/generate_204")};
      t.HeaderEchoEndpoints = {web.url("/get")};
      t.AddressEchoEndpoints = {web.url(addressEchoPath)};
    };
    if (adjustOptions) adjustOptions(options);
    auto app = std::make_unique<App>(std::move(options));
    app->startup({useShell ? std::move(useShell) : shell, Context::background()});
    return app;
  }

  Expected<Json> call(App& app, const char* method, Json args = Json::array()) {
    return app.call(method, args);
  }

  TempHome home;
  std::function<void(AppOptions&)> adjustOptions;  // applied last by makeApp
  std::chrono::milliseconds livenessDelay{0};
  std::chrono::milliseconds addressEchoDelay{0};
  std::string addressEchoPath = "/ip";
  TestHttpServer web;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
};

TEST_F(ScanTest, ListTestStreamsEveryVerdictWithHistoryAndConfidence) {
  livenessDelay = 20ms;
  ForwardingHttpProxy elite(at(10));
  ForwardingHttpProxy::Options xff = at(11);
  xff.addHeaders = {{"X-Forwarded-For", kPublicAddress}};  // passes its client's address on
  ForwardingHttpProxy transparent(xff);
  ForwardingHttpProxy::Options via = at(12);
  via.addHeaders = {{"Via", "1.1 relay"}};
  ForwardingHttpProxy anonymous(via);
  Socks5Server::Options auth;
  auth.bindAddress = "203.0.113.13";
  auth.requireAuth = std::make_pair(std::string("scan-user"), std::string("s3cret:x"));
  Socks5Server socks(auth);

  const std::string text = elite.address() + "\nhttp://" + transparent.address() + "\n" +
                           anonymous.address() + "\n" + socks.address() +
                           ":scan-user:s3cret:x\nnot a proxy line\n127.0.0.1:3128\n203.0.113.14:10\n";
  auto app = makeApp();
  ASSERT_TRUE(call(*app, "TestList", Json::array({text, Json{{"concurrency", 3}}})));
  ASSERT_TRUE(shell->waitFor("scan:done"));

  const auto names = shell->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "scan:found");
  EXPECT_EQ(names.back(), "scan:done");
  EXPECT_EQ(shell->payloads("scan:found").at(0), 5);
  EXPECT_EQ(shell->count("scan:warn"), 0u);
  EXPECT_EQ(shell->count("scan:meta"), 0u);

  struct Want {
    std::string port;
    bool alive;
    const char* protocol;
    const char* anonymity;
  };
  const std::vector<Want> wants = {
      {portOf(elite.address()), true, "http", "elite"},
      {portOf(transparent.address()), true, "http", "transparent"},
      {portOf(anonymous.address()), true, "http", "anonymous"},
      {portOf(socks.address()), true, "socks5", "elite"},
      {"10", false, "", ""},
  };
  const auto results = shell->payloads("scan:result");
  ASSERT_EQ(results.size(), wants.size());
  for (const auto& want : wants) {
    const auto it = std::find_if(results.begin(), results.end(), [&](const Json& r) {
      return std::to_string(r["proxy"]["port"].get<std::int64_t>()) == want.port;
    });
    ASSERT_NE(it, results.end()) << want.port;
    const Json& r = *it;
    EXPECT_EQ(r["alive"], want.alive) << r.dump();
    EXPECT_EQ(r.value("protocol", ""), want.protocol) << r.dump();
    EXPECT_EQ(r.value("anonymity", ""), want.anonymity) << r.dump();
    EXPECT_EQ(r["history"]["checks"], 1);
    EXPECT_EQ(r["history"]["passes"], want.alive ? 1 : 0);
    const std::int64_t latency = r.value("latency_ms", std::int64_t{0});
    if (!want.alive) {
      EXPECT_EQ(r["confidence"], 0);
      EXPECT_FALSE(r.value("err", "").empty());
    } else {
      // Every liveness answer takes 20 ms, well inside the fastest latency band (1 to 299 ms).
      EXPECT_GE(latency, 20) << r.dump();
      EXPECT_LT(latency, 300) << r.dump();
      // 70 for the latency + 18 elite, 10 anonymous or -12 transparent + 3.125 for one passed check.
      const std::map<std::string, int> byAnonymity = {{"elite", 91}, {"anonymous", 83}, {"transparent", 61}};
      EXPECT_EQ(r["confidence"], byAnonymity.at(want.anonymity)) << r.dump();
    }
  }
  // The credential line was tested with its credentials, and they travel with the result.
  const auto socksResult = std::find_if(results.begin(), results.end(), [&](const Json& r) {
    return std::to_string(r["proxy"]["port"].get<std::int64_t>()) == portOf(socks.address());
  });
  EXPECT_EQ((*socksResult)["proxy"]["user"], "scan-user");
  EXPECT_EQ((*socksResult)["proxy"]["pass"], "s3cret:x");

  EXPECT_EQ(app->scanResults().size(), 5u);
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));
  EXPECT_FALSE(app->scanActive());
  const auto configDir = config::configDir();
  const std::string history = qrl::testing::readFile(configDir / "history.json");
  EXPECT_NE(history.find(elite.address()), std::string::npos);
  const std::string pool = qrl::testing::readFile(configDir / "proxies.json");
  EXPECT_NE(pool.find(portOf(socks.address())), std::string::npos);
  EXPECT_EQ(pool.find("s3cret"), std::string::npos);  // the pool never stores credentials

  // Export and copy take the current scan's results through the filter.
  shell->setSavePath((home.root() / "working.txt").string());
  auto saved = call(*app, "Export", Json::array({"ip_port", Json{{"onlyWorking", true}}}));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, (home.root() / "working.txt").string());
  ASSERT_EQ(shell->dialogs().size(), 1u);
  EXPECT_EQ(shell->dialogs()[0], std::make_pair(std::string("Export proxies"), std::string("proxies.txt")));
  std::vector<std::string> lines;
  const std::string exported = qrl::testing::readFile(home.root() / "working.txt");
  for (auto piece : split(exported, "\n"))
    if (!piece.empty()) lines.emplace_back(piece);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> alive = {elite.address(), transparent.address(), anonymous.address(),
                                    socks.address()};
  std::sort(alive.begin(), alive.end());
  EXPECT_EQ(lines, alive);

  auto copied = call(*app, "CopyFiltered", Json::array({"csv", Json{{"anonymity", "TRANSPARENT"}}}));
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, 1);
  std::int64_t transparentLatency = 0;
  for (const auto& r : app->scanResults())
    if (r.Anonymity == "transparent") transparentLatency = r.LatencyMs;
  EXPECT_EQ(shell->clipboard(), std::string(exporting::kCsvHeader) + "203.0.113.11," +
                                    portOf(transparent.address()) + ",http,," +
                                    std::to_string(transparentLatency) + ",transparent,true,,false,,,,,,\n");

  // Nothing matches: an error, and no dialog is shown.
  auto none = call(*app, "Export", Json::array({"json", Json{{"country", "zz"}}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing to export yet");
  auto noCopy = call(*app, "CopyFiltered", Json::array({"json", Json{{"country", "zz"}}}));
  ASSERT_FALSE(noCopy);
  EXPECT_EQ(noCopy.error().message(), "nothing to export yet");
  EXPECT_EQ(shell->dialogs().size(), 1u);

  // A cancelled dialog writes nothing and is no error; "template" proposes a text file.
  shell->setSavePath(std::nullopt);
  auto cancelled = call(*app, "Export", Json::array({"template", Json()}));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  EXPECT_EQ(shell->dialogs().back().second, "proxies.txt");
  ASSERT_TRUE(call(*app, "Export", Json::array({"json", Json()})));
  EXPECT_EQ(shell->dialogs().back().second, "proxies.json");
}

// A catalogue with one source of each kind, a source that fails and one that is not active.
class FullScanTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    web.route("/raw", [this](const HttpExchange&) {
      return HttpReply{200, {}, proxies[0].address() + "\n"};
    });
    web.route("/regex", [this](const HttpExchange&) {
      return HttpReply{200, {}, "proxy 203.0.113.21 port " + portOf(proxies[1].address()) + " ok"};
    });
    web.route("/json", [this](const HttpExchange&) {
      return HttpReply{
          200, {}, R"({"items":[{"ip":"203.0.113.22","port":)" + portOf(proxies[2].address()) + "}]}"};
    });
    web.route("/css", [this](const HttpExchange&) {
      return HttpReply{
          200,
          {},
          "<table id=list><tr><th>IP</th></tr><tr><td class=ip>203.0.113.23</td><td class=port>" +
              portOf(proxies[3].address()) + "</td></tr></table>"};
    });
  }

  catalog::Artifact catalogue() const {
    catalog::Artifact a;
    a.SchemaVersion = 1;
    a.GeneratedAt = "2026-12-01T10:00:00Z";
    a.GeoIPDBVersion = "2026-11";
    a.TotalActiveProxies = 42;
    a.Sources = {
        source(1, web.url("/raw"), "raw_txt", "", "http"),
        source(2, web.url("/regex"), "regex", Json(R"(proxy (?P<host>[\d.]+) port (?P<port>\d+))").dump(),
               "http"),
        source(3, web.url("/json"), "json", R"({"list":"items","host":"ip","port":"port"})", "http"),
        source(4, web.url("/css"), "css", R"({"row":"#list tr","host":"td.ip","port":"td.port"})", "http"),
        source(5, web.url("/missing"), "raw_txt"),
        source(6, web.url("/retired"), "raw_txt"),
    };
    a.Sources[5].Status = "dead";
    catalog::VerifiedProxy v;
    v.Host = "203.0.113.9";
    v.Port = 8080;
    v.Protocol = "http";
    v.Country = "NL";
    a.VerifiedSample = {v};
    return a;
  }

  ForwardingHttpProxy proxies[4] = {ForwardingHttpProxy(at(20)), ForwardingHttpProxy(at(21)),
                                    ForwardingHttpProxy(at(22)), ForwardingHttpProxy(at(23))};
};

TEST_F(FullScanTest, LoadsScrapesEveryKindAndTests) {
  auto app = makeApp([this](const ContextPtr&) -> Expected<catalog::Artifact> { return catalogue(); });
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json{{"concurrency", 4}}})));
  ASSERT_TRUE(shell->waitFor("scan:done"));

  auto names = shell->names();
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"scan:meta", "scan:sample", "scan:sources", "scan:found"}));
  EXPECT_EQ(names.back(), "scan:done");
  EXPECT_EQ(shell->payloads("scan:meta").at(0), (Json{{"generatedAt", "2026-12-01T10:00:00Z"},
                                                      {"sources", 6},
                                                      {"geoipVersion", "2026-11"},
                                                      {"verified", 1},
                                                      {"totalActive", 42}}));
  EXPECT_EQ(shell->payloads("scan:sample").at(0).at(0)["host"], "203.0.113.9");
  EXPECT_EQ(shell->payloads("scan:sources").at(0).size(), 6u);
  EXPECT_EQ(shell->payloads("scan:found").at(0), 4);
  EXPECT_EQ(web.hits("/retired"), 0u);

  std::set<std::int64_t> want;
  for (const auto& p : proxies)
    want.insert(std::stoll(portOf(p.address())));
  EXPECT_EQ(resultPorts(app->scanResults()), want);
  for (const auto& r : app->scanResults())
    EXPECT_TRUE(r.Alive) << r.Err;

  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));  // the summary follows "scan:done"
  auto summary = app->lastScanSummary();
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->hadHistory);
  EXPECT_EQ(summary->catalogueError, "");
  EXPECT_EQ(summary->sourcesTried, 5);
  EXPECT_EQ(summary->sourcesYielded, 4);
  EXPECT_EQ(summary->proxiesFound, 4);
  EXPECT_EQ(summary->tested, 4);
  EXPECT_EQ(summary->alive, 4);
  EXPECT_TRUE(summary->publicIPKnown);
  EXPECT_FALSE(summary->cancelled);

  // The second scan sees the history the first one wrote.
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  ASSERT_TRUE(shell->waitFor("scan:done", 2));
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));
  EXPECT_TRUE(app->lastScanSummary()->hadHistory);
  EXPECT_EQ(shell->payloads("scan:result").back()["history"]["checks"], 2);
}

TEST_F(FullScanTest, UnreachableCatalogueEndsWithItsError) {
  auto app = makeApp([](const ContextPtr&) -> Expected<catalog::Artifact> {
    return Error("fetch artifact: connection refused");
  });
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  ASSERT_TRUE(shell->waitFor("scan:done"));
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));
  EXPECT_EQ(shell->names(), (std::vector<std::string>{"scan:error", "scan:done"}));
  EXPECT_EQ(shell->payloads("scan:error").at(0), "fetch artifact: connection refused");
  EXPECT_EQ(app->lastScanSummary()->catalogueError, "fetch artifact: connection refused");
  EXPECT_FALSE(app->lastScanSummary()->cancelled);
}

// Without the service, a scan runs from the catalogue the last successful load kept (here one of an
// earlier run of the application), says so, and the first-scan report still tells of the outage.
TEST_F(FullScanTest, UnreachableServiceScansFromTheKeptCatalogue) {
  {
    auto online = makeApp([this](const ContextPtr&) -> Expected<catalog::Artifact> { return catalogue(); },
                          std::make_shared<RecordingShell>());
    ASSERT_TRUE(call(*online, "Seed"));
  }
  const std::string outage = "fetch artifact https://api.example/curated.json: status 503";
  std::mutex mu;
  std::vector<std::string> reports;
  adjustOptions = [&](AppOptions& options) {
    options.firstScanReport.send = [&](const ContextPtr&, const std::string&, const std::string& body) {
      const std::lock_guard<std::mutex> lock(mu);
      reports.push_back(body);
      return true;
    };
  };
  auto app = makeApp([&](const ContextPtr&) -> Expected<catalog::Artifact> { return Error(outage); });
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json{{"concurrency", 4}}})));
  ASSERT_TRUE(shell->waitFor("scan:done"));
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));

  const auto names = shell->names();
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"scan:meta", "scan:sample", "scan:sources", "scan:found"}));
  EXPECT_EQ(shell->count("scan:error"), 0u);
  const Json meta = shell->payloads("scan:meta").at(0);
  EXPECT_EQ(meta["keptAt"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(meta["err"], outage);
  EXPECT_EQ(meta["sources"], 6);
  EXPECT_EQ(shell->payloads("scan:sources").at(0).size(), 6u);
  std::set<std::int64_t> want;
  for (const auto& p : proxies)
    want.insert(std::stoll(portOf(p.address())));
  EXPECT_EQ(resultPorts(app->scanResults()), want);

  EXPECT_EQ(app->lastScanSummary()->catalogueError, outage);
  EXPECT_EQ(app->lastScanSummary()->tested, 4);
  ASSERT_TRUE(qrl::testing::waitFor([&] {
    const std::lock_guard<std::mutex> lock(mu);
    return !reports.empty();
  }));
  const std::lock_guard<std::mutex> lock(mu);
  const Json report = *parseJson(reports.at(0));
  EXPECT_EQ(report["artifact_err"], outage);
  EXPECT_EQ(report["tested"], 4);
}

// A kept copy that cannot be read as a catalogue changes nothing: the scan fails with the load's error.
TEST_F(FullScanTest, ACorruptKeptCatalogueIsPassedOver) {
  qrl::testing::writeFile(keptCataloguePath(), R"({"schema_version": 1, "sources": "none"})");
  auto app = makeApp([](const ContextPtr&) -> Expected<catalog::Artifact> {
    return Error("fetch artifact: connection refused");
  });
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  ASSERT_TRUE(shell->waitFor("scan:done"));
  EXPECT_EQ(shell->names(), (std::vector<std::string>{"scan:error", "scan:done"}));
  EXPECT_EQ(shell->payloads("scan:error").at(0), "fetch artifact: connection refused");
}

TEST_F(FullScanTest, StopDuringScrapingTestsNothing) {
  web.route("/stall", [](const HttpExchange&) {
    HttpReply r;
    r.delayBeforeHeaders = 30s;
    return r;
  });
  auto app = makeApp([this](const ContextPtr&) -> Expected<catalog::Artifact> {
    catalog::Artifact a = catalogue();
    a.Sources.insert(a.Sources.begin(), source(9, web.url("/stall"), "raw_txt"));
    return a;
  });
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  ASSERT_TRUE(qrl::testing::waitFor([&] { return web.hits("/stall") == 1; }));
  const auto stoppedAt = Clock::now();
  ASSERT_TRUE(call(*app, "Stop"));
  ASSERT_TRUE(shell->waitFor("scan:done", 1, 5s));
  EXPECT_LT(Clock::now() - stoppedAt, 5s);
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));
  // Stop's "scan:paused" and the winding-down scan's "scan:done" come from two threads, in either order.
  auto names = shell->names();
  ASSERT_EQ(names.size(), 5u);
  std::sort(names.begin() + 3, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"scan:meta", "scan:sample", "scan:sources", "scan:done",
                                             "scan:paused"}));
  EXPECT_EQ(shell->payloads("scan:paused").at(0), false);
  EXPECT_EQ(web.hits("/raw"), 0u);
  EXPECT_TRUE(app->lastScanSummary()->cancelled);
  EXPECT_EQ(app->lastScanSummary()->tested, 0);
}

TEST_F(FullScanTest, ClosingTheApplicationEndsAStalledScan) {
  web.route("/stall", [](const HttpExchange&) {
    HttpReply r;
    r.delayBeforeHeaders = 30s;
    return r;
  });
  auto app = makeApp([this](const ContextPtr&) -> Expected<catalog::Artifact> {
    catalog::Artifact a;
    a.Sources = {source(9, web.url("/stall"), "raw_txt")};
    return a;
  });
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  ASSERT_TRUE(qrl::testing::waitFor([&] { return web.hits("/stall") == 1; }));
  const auto closing = Clock::now();
  app.reset();
  EXPECT_LT(Clock::now() - closing, 5s);
}

TEST_F(FullScanTest, OnlyTheLatestOfTwoQuickScansEnds) {
  std::atomic<int> loads{0};
  auto app = makeApp([&](const ContextPtr& ctx) -> Expected<catalog::Artifact> {
    const int n = ++loads;
    catalog::Artifact a = catalogue();
    if (n == 1) {
      // The first scan is still loading when the second starts, and gets cancelled.
      if (!ctx->sleepFor(5s)) return Error("fetch artifact: context canceled");
      return a;
    }
    a.Sources = {source(1, web.url("/raw"), "raw_txt", "", "http")};
    return a;
  });
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  ASSERT_TRUE(qrl::testing::waitFor([&] { return loads == 1; }));
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  ASSERT_TRUE(shell->waitFor("scan:done"));
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));
  EXPECT_EQ(shell->count("scan:done"), 1u);
  EXPECT_EQ(shell->count("scan:error"), 0u);
  EXPECT_EQ(resultPorts(app->scanResults()),
            std::set<std::int64_t>{std::stoll(portOf(proxies[0].address()))});
}

TEST_F(ScanTest, ListTestStartedDuringTestingSupersedesTheFirst) {
  livenessDelay = 150ms;
  ForwardingHttpProxy a1(at(30)), a2(at(31)), a3(at(32)), a4(at(33)), b(at(34));
  auto app = makeApp();
  const std::string first = a1.address() + "\n" + a2.address() + "\n" + a3.address() + "\n" + a4.address();
  ASSERT_TRUE(call(*app, "TestList", Json::array({first, Json{{"concurrency", 1}}})));
  ASSERT_TRUE(shell->waitFor("scan:result"));
  ASSERT_TRUE(call(*app, "TestList", Json::array({b.address(), Json()})));
  ASSERT_TRUE(shell->waitFor("scan:done"));
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));
  EXPECT_EQ(shell->count("scan:done"), 1u);
  EXPECT_EQ(resultPorts(app->scanResults()), std::set<std::int64_t>{std::stoll(portOf(b.address()))});
  EXPECT_LT(shell->count("scan:result"), 5u);  // the first list was not finished
}

TEST_F(ScanTest, PauseStallsTheWorkersAndResumeFinishes) {
  addressEchoDelay = 300ms;  // keeps the testing phase from starting before the pause
  std::vector<std::unique_ptr<ForwardingHttpProxy>> list;
  std::string text;
  for (int i = 0; i < 6; ++i) {
    list.push_back(proxyAt(40 + i));
    text += list.back()->address() + "\n";
  }
  auto app = makeApp();
  ASSERT_TRUE(call(*app, "TestList", Json::array({text, Json{{"concurrency", 2}}})));
  ASSERT_TRUE(call(*app, "Pause"));
  EXPECT_TRUE(app->isPaused());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(shell->count("scan:result"), 0u);
  // Each worker keeps its slot until its result is taken, and the paused scan holds the one result it
  // took: at most the two workers' proxies and one more were started.
  std::size_t started = 0;
  for (const auto& p : list)
    started += p->stats().connections > 0 ? 1 : 0;
  EXPECT_LE(started, 3u);
  EXPECT_GE(started, 1u);

  ASSERT_TRUE(call(*app, "Resume"));
  ASSERT_TRUE(shell->waitFor("scan:done"));
  EXPECT_EQ(shell->count("scan:result"), 6u);
  EXPECT_EQ(shell->payloads("scan:paused"), (std::vector<Json>{true, false}));
}

TEST_F(ScanTest, StopWhilePausedEndsWithoutFurtherResults) {
  addressEchoDelay = 300ms;
  ForwardingHttpProxy a(at(50)), b(at(51)), c(at(52));
  auto app = makeApp();
  const std::string text = a.address() + "\n" + b.address() + "\n" + c.address();
  ASSERT_TRUE(call(*app, "TestList", Json::array({text, Json{{"concurrency", 1}}})));
  ASSERT_TRUE(call(*app, "Pause"));
  ASSERT_TRUE(qrl::testing::waitFor(
      [&] { return a.stats().connections + b.stats().connections + c.stats().connections > 0; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(call(*app, "Stop"));
  ASSERT_TRUE(shell->waitFor("scan:done", 1, 5s));
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));
  EXPECT_EQ(shell->count("scan:done"), 1u);
  EXPECT_EQ(shell->payloads("scan:paused"), (std::vector<Json>{true, false}));
  EXPECT_EQ(shell->count("scan:result"), 0u);
  EXPECT_TRUE(app->scanResults().empty());
  EXPECT_FALSE(app->isPaused());
  // The stores are still written when a scan is stopped.
  EXPECT_TRUE(std::filesystem::exists(config::configDir() / "history.json"));
}

TEST_F(ScanTest, EmptyListAndUnknownPublicAddress) {
  addressEchoPath = "/nowhere";
  auto app = makeApp();
  ASSERT_TRUE(call(*app, "TestList", Json::array({"nothing useful here", Json()})));
  ASSERT_TRUE(shell->waitFor("scan:done"));
  EXPECT_EQ(shell->names(), (std::vector<std::string>{"scan:found", "scan:warn", "scan:done"}));
  EXPECT_EQ(shell->payloads("scan:found").at(0), 0);
  EXPECT_EQ(shell->payloads("scan:warn").at(0),
            "could not determine this machine's public IP \xe2\x80\x94 anonymity verdicts may be unreliable");
  EXPECT_EQ(qrl::testing::readFile(config::configDir() / "history.json"), "{}");
  EXPECT_EQ(qrl::testing::readFile(config::configDir() / "proxies.json"), "{}");
}

TEST_F(ScanTest, PauseAndStopWithoutAScanOnlyReportTheFlag) {
  auto app = makeApp();
  ASSERT_TRUE(call(*app, "Pause"));
  ASSERT_TRUE(call(*app, "Stop"));
  ASSERT_TRUE(call(*app, "Pause"));
  ASSERT_TRUE(call(*app, "TestList", Json::array({"", Json()})));  // a new scan starts unpaused
  ASSERT_TRUE(shell->waitFor("scan:done"));
  EXPECT_FALSE(app->isPaused());
  EXPECT_EQ(shell->payloads("scan:paused"), (std::vector<Json>{true, false, true}));
}

TEST_F(ScanTest, MalformedArgumentsAreRefused) {
  auto app = makeApp();
  auto bad = call(*app, "StartScan", Json::array({Json{{"limit", "many"}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "StartScan: invalid scan configuration");
  auto badText = call(*app, "TestList", Json::array({42}));
  ASSERT_FALSE(badText);
  auto badFilter = call(*app, "Export", Json::array({"csv", Json{{"onlyWorking", "yes"}}}));
  ASSERT_FALSE(badFilter);
  EXPECT_EQ(badFilter.error().message(), "Export: invalid filter");
  EXPECT_TRUE(shell->events().empty());
}

// Records with each event the scan generation that was current when the event reached the page.
class GenerationShell final : public Shell {
 public:
  struct Seen {
    std::uint64_t generation;
    std::string name;
  };
  void watch(const App* app) { app_ = app; }
  void emitEvent(const std::string& name, const Json&) override {
    // A pause between the scan's decision to emit and the look at the generation gives a scan that
    // starts meanwhile every chance to slip in.
    std::this_thread::sleep_for(200us);
    const App* app = app_.load();
    const std::uint64_t generation = app != nullptr ? app->scans().generation() : 0;
    const std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({generation, name});
  }
  void setClipboardText(const std::string&) override {}
  std::optional<std::string> saveFileDialog(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void showWindow() override {}
  void openURL(const std::string&) override {}
  std::vector<Seen> seen() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::atomic<const App*> app_{nullptr};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(FullScanTest, NoEventOfASupersededScanFollowsTheNextScansStart) {
  auto recorder = std::make_shared<GenerationShell>();
  auto app = makeApp(
      [this](const ContextPtr&) -> Expected<catalog::Artifact> {
        catalog::Artifact a = catalogue();
        a.Sources.clear();  // nothing to scrape: every scan runs straight through its events
        return a;
      },
      recorder);
  recorder->watch(app.get());
  constexpr int kRounds = 60;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
    ASSERT_TRUE(call(*app, "Stop"));
    ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  }
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 60s));

  // Every scan event reaches the page while its scan is current: generations never go back, and
  // nothing of a generation follows its "scan:done".
  std::uint64_t last = 0;
  std::map<std::uint64_t, int> done;
  for (const auto& e : recorder->seen()) {
    if (e.name == "scan:paused") continue;  // the pause flag belongs to no scan
    EXPECT_GE(e.generation, last) << e.name;
    last = std::max(last, e.generation);
    EXPECT_EQ(done[e.generation], 0) << e.name << " after scan:done of generation " << e.generation;
    if (e.name == "scan:done") ++done[e.generation];
  }
  EXPECT_EQ(done[app->scans().generation()], 1);  // the last scan ran to its end
}

TEST_F(FullScanTest, CancellingTheRunningScanMayCallBackIntoTheApplication) {
  App* appPtr = nullptr;
  std::atomic<int> loads{0};
  std::atomic<bool> calledBack{false};
  auto app = makeApp([&](const ContextPtr& ctx) -> Expected<catalog::Artifact> {
    if (++loads == 1) {
      // Whatever runs when the scan is cancelled may reach the application again.
      auto hook = ctx->onCancel([&] {
        (void)appPtr->isPaused();
        (void)appPtr->scanResults();
        calledBack = true;
      });
      ctx->sleepFor(10s);
      return Error("fetch artifact: context canceled");
    }
    return Error("fetch artifact: no catalogue");
  });
  appPtr = app.get();
  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json()})));
  ASSERT_TRUE(qrl::testing::waitFor([&] { return loads == 1; }));
  auto second =
      std::async(std::launch::async, [&] { return call(*app, "StartScan", Json::array({Json()})); });
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready)
      << "starting a scan hung on the old scan's cancel";
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(calledBack);
  ASSERT_TRUE(shell->waitFor("scan:done"));
}

// A scan that cannot get the threads it asks for still runs, with fewer, and always ends.
TEST_F(ScanTest, ScansEndWhenTheSystemRefusesThreads) {
  ForwardingHttpProxy a(at(60)), b(at(61)), c(at(62));
  const std::string text = a.address() + "\n" + b.address() + "\n" + c.address();
  struct Case {
    const char* name;
    long threadsAllowed;  // thread starts the system grants after the scan is asked for
    std::size_t results;
  };
  const Case cases[] = {
      {"no thread for the scan task", 0, 0},
      {"no coordinator for the tests", 1, 3},
      {"no worker for the tests", 2, 3},
      {"one worker of three", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<RecordingShell>();
    auto app = makeApp({}, recorder);
    limitThreadStartsForTesting(c.threadsAllowed);
    const auto started = call(*app, "TestList", Json::array({text, Json{{"concurrency", 3}}}));
    const bool ended = recorder->waitFor("scan:done", 1, 20s);
    limitThreadStartsForTesting(-1);
    ASSERT_TRUE(started);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(app->waitTasksIdle(Context::background(), 20s));
    EXPECT_EQ(recorder->count("scan:done"), 1u);
    EXPECT_EQ(recorder->count("scan:result"), c.results);
    EXPECT_FALSE(app->scanActive());
  }
}

// Scraping stops once twice the limit is collected, de-duplicates and keeps the first `limit`.
TEST(ScrapeStatsTest, LimitStopsEarlyAndCountsFailures) {
  TestHttpServer pages;
  std::string first, second;
  for (int i = 0; i < 150; ++i)
    first += "198.51.100." + std::to_string(i % 250) + ":" + std::to_string(1000 + i) + "\n";
  for (int i = 0; i < 80; ++i)  // every line repeats one of the first page
    second += "198.51.100." + std::to_string(i % 250) + ":" + std::to_string(1000 + i) + "\n";
  pages.route("/a", [&](const HttpExchange&) { return HttpReply{200, {}, first}; });
  pages.route("/b", [&](const HttpExchange&) { return HttpReply{200, {}, second}; });
  pages.route("/c", [&](const HttpExchange&) { return HttpReply{200, {}, "192.0.2.1:80\n"}; });
  // Sources may only reach public addresses; this loopback server stands in for one.
  net::allowEndpointForTesting(*net::IpAddress::parse("127.0.0.1"), pages.port());
  catalog::Artifact artifact;
  artifact.Sources = {source(1, pages.url("/gone"), "raw_txt"), source(2, pages.url("/a"), "raw_txt"),
                      source(3, pages.url("/b"), "raw_txt"), source(4, pages.url("/c"), "raw_txt")};

  const ScrapeStats limited = scrapeProxiesStats(Context::background(), artifact, SourcesConfig{}, 100);
  EXPECT_EQ(limited.proxies.size(), 100u);
  EXPECT_EQ(limited.proxies.front().Port, 1000);
  EXPECT_EQ(limited.proxies.back().Port, 1099);
  EXPECT_EQ(limited.yielded, 2);
  EXPECT_EQ(limited.failed, 1);
  EXPECT_EQ(pages.hits("/c"), 0u);

  const ScrapeStats all = scrapeProxiesStats(Context::background(), artifact, SourcesConfig{}, 0);
  EXPECT_EQ(all.proxies.size(), 151u);  // the second page adds nothing new
  EXPECT_EQ(all.yielded, 3);
  EXPECT_EQ(all.failed, 1);

  const auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  const ScrapeStats none = scrapeProxiesStats(cancelled, artifact, SourcesConfig{}, 0);
  EXPECT_TRUE(none.proxies.empty());
  EXPECT_EQ(none.yielded + none.failed, 0);
}

}  // namespace
}  // namespace qrl::app

// What a user sees of a scan, driven through the bound methods against proxies on a private network:
// where live proxies are, how fast they answered, the time-outs the user set, Stop while proxies are
// being tested, which sources a full scan reads, and an export that cannot be written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app/app.h"
#include "base/json_doc.h"
#include "config/storage.h"
#include "fixtures/geo/geo_fixtures.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/proxy_servers.h"
#include "support/recording_shell.h"

namespace qrl::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qrl::testing::echoHeaders;
using qrl::testing::ForwardingHttpProxy;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::RecordingShell;
using qrl::testing::Socks5Server;
using qrl::testing::TempHome;
using qrl::testing::TestHttpServer;

constexpr const char* kPublicAddress = "198.51.100.77";

ForwardingHttpProxy::Options listeningOn(std::string address) {
  ForwardingHttpProxy::Options o;
  o.bindAddress = std::move(address);
  return o;
}

std::int64_t portOf(const std::string& address) {
  return std::stoll(address.substr(address.rfind(':') + 1));
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

catalog::Source rawSource(std::int64_t id, std::string url) {
  catalog::Source s;
  s.ID = id;
  s.URL = std::move(url);
  s.ParserKind = "raw_txt";
  s.TypeHint = "http";
  s.Status = "active";
  return s;
}

class ScanOutcomes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both prefixes are local to this test's own network namespace, so no packet leaves it. 8.8.8.0/24
    // is there because the built-in country database and the fixture ASN and city databases all know
    // 8.8.8.8, which the documentation ranges are not.
    qrl::testing::enterPrivateNetwork({"203.0.113.0/24", "8.8.8.0/24"});
  }

  void SetUp() override {
    web.route("/generate_204", [this](const HttpExchange&) {
      std::this_thread::sleep_for(livenessDelay.load());
      return HttpReply{204, {}, ""};
    });
    web.route("/get", echoHeaders);
    web.route("/ip", [](const HttpExchange&) {
      return HttpReply{200, {}, std::string(kPublicAddress) + "\n"};
    });
  }

  // The tester's services point at the test's web server; the time-outs are the scan configuration's.
  std::unique_ptr<App> makeApp(CatalogueLoader loader = {}) {
    AppOptions options;
    options.loadCatalogue =
        loader ? std::move(loader) : [](const ContextPtr&) -> Expected<catalog::Artifact> {
      return Error("no catalogue in this test");
    };
    options.resolver = [](std::string_view) { return std::vector<net::IpAddress>{}; };
    options.tuneTester = [this](prober::Tester& t) {
      t.JudgeEndpoints = {web.url("/generate_204")};
      t.HeaderEchoEndpoints = {web.url("/get")};
      t.AddressEchoEndpoints = {web.url("/ip")};
    };
    auto app = std::make_unique<App>(std::move(options));
    app->startup({shell, Context::background()});
    return app;
  }

  Expected<Json> call(App& app, const char* method, Json args = Json::array()) {
    return app.call(method, args);
  }

  // Runs a list test to its end and returns the "scan:result" payload of each proxy, by port.
  std::map<std::int64_t, Json> testList(App& app, const std::string& text, const Json& config) {
    const std::size_t before = shell->count("scan:done");
    const auto started = call(app, "TestList", Json::array({text, config}));
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_TRUE(shell->waitFor("scan:done", before + 1, 30s));
    EXPECT_TRUE(app.waitTasksIdle(Context::background(), 10s));
    std::map<std::int64_t, Json> byPort;
    for (const Json& r : shell->payloads("scan:result"))
      byPort[r["proxy"]["port"].get<std::int64_t>()] = r;
    return byPort;
  }

  TempHome home;
  std::atomic<std::chrono::milliseconds> livenessDelay{0ms};
  TestHttpServer web;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
};

// With the extended databases in place, a live proxy's result carries its country, autonomous system,
// organisation, city and region, and the time its liveness answer took.
TEST_F(ScanOutcomes, LiveResultsAreLocatedAndTimed) {
  const fs::path fixtures = qrl::testing::geoFixtureDir();
  ASSERT_FALSE(fixtures.empty());
  const fs::path geoDir = config::configDir() / "geoip";
  fs::create_directories(geoDir);
  fs::copy_file(fixtures / "asn.mmdb", geoDir / "dbip-asn-lite.mmdb");
  fs::copy_file(fixtures / "city.mmdb", geoDir / "dbip-city-lite.mmdb");
  livenessDelay = 150ms;
  ForwardingHttpProxy located(listeningOn("8.8.8.8"));
  ForwardingHttpProxy unknown(listeningOn("203.0.113.70"));
  auto app = makeApp();
  auto results = testList(*app, located.address() + "\n" + unknown.address(),
                          Json{{"concurrency", 2}, {"timeoutSec", 5}});
  ASSERT_EQ(results.size(), 2u);

  const Json& r = results[portOf(located.address())];
  ASSERT_EQ(r["alive"], true) << r.dump();
  EXPECT_EQ(r.value("country", ""), "US");
  EXPECT_EQ(r.value("asn", ""), "AS15169");
  EXPECT_EQ(r.value("org", ""), "Google LLC");
  EXPECT_EQ(r.value("city", ""), "Mountain View");
  EXPECT_EQ(r.value("region", ""), "CA");
  const std::int64_t latency = r.value("latency_ms", std::int64_t{0});
  EXPECT_GE(latency, 150);
  EXPECT_LT(latency, 5000);

  // An address the extended databases do not know is alive with none of their fields.
  const Json& u = results[portOf(unknown.address())];
  ASSERT_EQ(u["alive"], true) << u.dump();
  for (const char* key : {"asn", "org", "city", "region"})
    EXPECT_FALSE(u.contains(key)) << key << " in " << u.dump();
}

// The per-protocol time-outs of the scan configuration replace the base time-out for their protocol
// only. The liveness answer takes 1.5 s, inside the base 5 s.
TEST_F(ScanOutcomes, PerProtocolTimeoutsTakeEffect) {
  livenessDelay = 1500ms;
  ForwardingHttpProxy proxy(listeningOn("203.0.113.71"));
  Socks5Server::Options s5;
  s5.bindAddress = "203.0.113.72";
  Socks5Server socks(s5);
  const std::string list = "http://" + proxy.address() + "\nsocks5://" + socks.address();
  struct Case {
    const char* name;
    Json config;
    bool httpAlive, socksAlive;
  };
  const std::vector<Case> cases = {
      {"base time-out only", Json::object(), true, true},
      {"http's own is shorter than the answer", Json{{"httpTimeoutSec", 1}}, false, true},
      {"socks5's own is shorter than the answer", Json{{"socks5TimeoutSec", 1}}, true, false},
  };
  auto app = makeApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = c.config;
    config["timeoutSec"] = 5;
    config["concurrency"] = 2;
    config["retries"] = -1;  // one attempt per protocol
    auto results = testList(*app, list, config);
    ASSERT_EQ(results.size(), 2u);
    const Json& h = results[portOf(proxy.address())];
    const Json& s = results[portOf(socks.address())];
    EXPECT_EQ(h["alive"], c.httpAlive) << h.dump();
    EXPECT_EQ(s["alive"], c.socksAlive) << s.dump();
    EXPECT_EQ(h.value("err", ""), c.httpAlive ? "" : "no relay");
    EXPECT_EQ(s.value("err", ""), c.socksAlive ? "" : "no relay");
    app.reset();
    shell = std::make_shared<RecordingShell>();
    app = makeApp();
  }
}

// Stop while proxies are being tested: the scan ends with "scan:done", no further proxy is started, and
// the test in flight, cut short by the stop, is neither streamed nor recorded. One worker and a liveness
// answer of a second: the second proxy's test has only just begun when the first result arrives.
TEST_F(ScanOutcomes, StopDuringTestingEndsTheScan) {
  livenessDelay = 1000ms;
  std::vector<std::unique_ptr<ForwardingHttpProxy>> proxies;
  std::string list;
  for (int i = 0; i < 6; ++i) {
    proxies.push_back(
        std::make_unique<ForwardingHttpProxy>(listeningOn("203.0.113." + std::to_string(80 + i))));
    list += proxies.back()->address() + "\n";
  }
  auto app = makeApp();
  ASSERT_TRUE(call(*app, "TestList", Json::array({list, Json{{"concurrency", 1}, {"timeoutSec", 5}}})));
  ASSERT_TRUE(shell->waitFor("scan:result", 1, 20s));
  // The second proxy's test is under way, its liveness answer far off.
  ASSERT_TRUE(qrl::testing::waitFor([&] { return proxies[1]->stats().connections > 0; }));
  ASSERT_TRUE(call(*app, "Stop"));
  ASSERT_TRUE(shell->waitFor("scan:done", 1, 5s));
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));

  ASSERT_EQ(shell->count("scan:result"), 1u);
  EXPECT_EQ(shell->payloads("scan:result").at(0)["alive"], true);
  EXPECT_EQ(shell->count("scan:done"), 1u);
  EXPECT_EQ(shell->payloads("scan:paused"), std::vector<Json>{false});
  std::size_t contacted = 0;
  for (const auto& p : proxies)
    contacted += p->stats().connections > 0 ? 1 : 0;
  EXPECT_EQ(contacted, 2u);
  EXPECT_EQ(app->scanResults().size(), 1u);
  // Both stores are written, holding exactly the one streamed result.
  for (const char* file : {"history.json", "proxies.json"}) {
    const auto doc = parseJson(qrl::testing::readFile(config::configDir() / file));
    ASSERT_TRUE(doc.ok()) << file;
    EXPECT_EQ(doc->size(), 1u) << file << ": " << doc->dump();
  }
}

// A full scan reads the active catalogue sources the user left switched on and the user's own enabled
// sources, in that order, and nothing else.
TEST_F(ScanOutcomes, FullScanSkipsDisabledSourcesAndScrapesTheUsersOwn) {
  ForwardingHttpProxy catalogued(listeningOn("203.0.113.90"));
  ForwardingHttpProxy switchedOff(listeningOn("203.0.113.91"));
  ForwardingHttpProxy mine(listeningOn("203.0.113.92"));
  ForwardingHttpProxy mineOff(listeningOn("203.0.113.93"));
  // The user's pages must pass the public-address rule, so they are not on loopback.
  TestHttpServer pages("203.0.113.60");
  const auto listing = [](const ForwardingHttpProxy& p) {
    return [line = p.address() + "\n"](const HttpExchange&) { return HttpReply{200, {}, line}; };
  };
  pages.route("/catalogued", listing(catalogued));
  pages.route("/switched-off", listing(switchedOff));
  pages.route("/mine", listing(mine));
  pages.route("/mine-off", listing(mineOff));
  auto app = makeApp([&](const ContextPtr&) -> Expected<catalog::Artifact> {
    catalog::Artifact a;
    a.SchemaVersion = 1;
    a.Sources = {rawSource(1, pages.url("/catalogued")), rawSource(2, pages.url("/switched-off"))};
    return a;
  });

  ASSERT_TRUE(call(*app, "SetSourceEnabled", Json::array({"2", false})));
  auto added = call(*app, "AddSource", Json::array({pages.url("/mine-off"), "http"}));
  ASSERT_TRUE(added) << added.error().message();
  added = call(*app, "AddSource", Json::array({pages.url("/mine"), ""}));
  ASSERT_TRUE(added) << added.error().message();
  std::string offID;
  for (const Json& row : *added)
    if (row["url"] == pages.url("/mine-off")) offID = row["id"].get<std::string>();
  ASSERT_FALSE(offID.empty()) << added->dump();
  ASSERT_TRUE(call(*app, "SetSourceEnabled", Json::array({offID, false})));

  ASSERT_TRUE(call(*app, "StartScan", Json::array({Json{{"concurrency", 4}, {"timeoutSec", 5}}})));
  ASSERT_TRUE(shell->waitFor("scan:done", 1, 30s));
  ASSERT_TRUE(app->waitTasksIdle(Context::background(), 10s));

  EXPECT_EQ(pages.hits("/catalogued"), 1u);
  EXPECT_EQ(pages.hits("/mine"), 1u);
  EXPECT_EQ(pages.hits("/switched-off"), 0u);
  EXPECT_EQ(pages.hits("/mine-off"), 0u);
  std::map<std::int64_t, std::int64_t> sourceByPort;
  for (const Json& r : shell->payloads("scan:result")) {
    EXPECT_EQ(r["alive"], true) << r.dump();
    sourceByPort[r["proxy"]["port"].get<std::int64_t>()] = r["proxy"].value("source_id", std::int64_t{-1});
  }
  // A user source's id is 900000 plus its place in the user's list, switched-off ones counted.
  EXPECT_EQ(sourceByPort, (std::map<std::int64_t, std::int64_t>{{portOf(catalogued.address()), 1},
                                                                {portOf(mine.address()), 900001}}));
  // The table the scan sent shows every source with the user's switches.
  std::map<std::string, bool> enabled;
  const std::vector<Json> tables = shell->payloads("scan:sources");
  ASSERT_EQ(tables.size(), 1u);
  for (const Json& row : tables[0])
    enabled[row["url"].get<std::string>()] = row["enabled"].get<bool>();
  EXPECT_EQ(enabled, (std::map<std::string, bool>{{pages.url("/catalogued"), true},
                                                  {pages.url("/switched-off"), false},
                                                  {pages.url("/mine-off"), false},
                                                  {pages.url("/mine"), true}}));
}

// An export whose file cannot be written fails with the write's error, and leaves nothing behind.
TEST_F(ScanOutcomes, ExportWhoseWriteFailsReturnsItsError) {
  ForwardingHttpProxy proxy(listeningOn("203.0.113.95"));
  auto app = makeApp();
  auto results = testList(*app, proxy.address(), Json{{"timeoutSec", 5}});
  ASSERT_EQ(results.size(), 1u);

  const fs::path folder = home.root() / "taken";
  fs::create_directories(folder);
  const fs::path plainFile = home.root() / "plain";
  qrl::testing::writeFile(plainFile, "not a folder");
  struct Case {
    const char* name;
    fs::path path;
    std::string prefix, suffix;  // of the error text
    fs::path left;               // the folder that must hold nothing new
  };
  const std::vector<Case> cases = {
      {"a folder where the file should go", folder, "rename " + folder.parent_path().string() + "/.tmp-",
       ": is a directory", folder.parent_path()},
      {"a file where the folder should be", plainFile / "proxies.txt", "mkdir " + plainFile.string() + ": ",
       "ot a directory", home.root()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = namesIn(c.left);
    shell->setSavePath(c.path.string());
    auto saved = call(*app, "Export", Json::array({"ip_port", Json()}));
    ASSERT_FALSE(saved) << saved->dump();
    const std::string message = saved.error().message();
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_TRUE(message.ends_with(c.suffix)) << message;
    EXPECT_EQ(namesIn(c.left), before);
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(qrl::testing::readFile(plainFile), "not a folder");
  EXPECT_EQ(shell->dialogs().size(), 2u);
}

}  // namespace
}  // namespace qrl::app

#include "app/sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "support/fixtures.h"

namespace qrl::app {
namespace {

using qrl::testing::readFile;
using qrl::testing::TempHome;
using qrl::testing::writeFile;

catalog::Artifact sampleCatalogue() {
  catalog::Artifact a;
  a.SchemaVersion = 1;
  a.GeneratedAt = "2026-12-01T10:20:00Z";
  a.GeoIPDBVersion = "2026-12";
  a.TotalActiveProxies = 77;
  catalog::Source active;
  active.ID = 7;
  active.URL = "https://a.example/list.txt";
  active.ParserKind = "raw_txt";
  active.Status = "active";
  active.YieldPct = 12.5;
  active.AliveCount = 4;
  active.ScrapedCount = 30;
  catalog::Source paused = active;
  paused.ID = 8;
  paused.Status = "paused";
  paused.YieldPct = 3;
  a.Sources = {active, paused};
  catalog::VerifiedProxy p1, p2, p3;
  p1.Checks = 10, p1.UptimePct = 90;
  p2.Checks = 30, p2.UptimePct = 50;
  p3.Checks = 0, p3.UptimePct = 100;
  a.VerifiedSample = {p1, p2, p3};
  return a;
}

constexpr const char* kOutage = "fetch artifact https://api.example/curated.json: status 503";

// An application whose catalogue comes from the test (none: the service fails), counting how often it is
// asked.
struct TestApp {
  explicit TestApp(std::optional<catalog::Artifact> catalogue) : served(std::move(catalogue)) {
    AppOptions options;
    options.loadCatalogue = [this](const ContextPtr&) -> Expected<catalog::Artifact> {
      ++loads;
      const std::lock_guard<std::mutex> lock(mu);
      if (!served) return Error(kOutage);
      return *served;
    };
    // Names resolve from a table: no test sends a DNS query.
    options.resolver = [](std::string_view host) -> std::vector<net::IpAddress> {
      if (host == "lan.example") return {*net::IpAddress::parse("192.168.7.7")};
      return {};
    };
    app = std::make_unique<App>(std::move(options));
  }
  Json call(const char* method, Json args = Json::array()) {
    auto r = app->call(method, args);
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : Json();
  }
  void serve(std::optional<catalog::Artifact> catalogue) {
    const std::lock_guard<std::mutex> lock(mu);
    served = std::move(catalogue);
  }
  std::mutex mu;
  std::optional<catalog::Artifact> served;
  std::atomic<int> loads{0};
  std::unique_ptr<App> app;
};

TEST(PoolUptime, WeightedMeanRoundsHalfUp) {
  catalog::VerifiedProxy a, b;
  a.Checks = 1, a.UptimePct = 50;
  b.Checks = 1, b.UptimePct = 51;
  EXPECT_EQ(poolUptimePct({a, b}), 51);
  EXPECT_EQ(poolUptimePct(sampleCatalogue().VerifiedSample), 60);
  EXPECT_EQ(poolUptimePct({}), 0);
  a.Checks = INT64_MAX, a.UptimePct = INT64_MAX;  // hostile figures do not overflow
  EXPECT_EQ(poolUptimePct({a}), INT64_MAX);
}

TEST(EffectiveSources, ActiveNotDisabledThenEnabledUserSourcesByPosition) {
  SourcesConfig config;
  config.Custom = {{"c1", "https://u1.example/", "", true},
                   {"c2", "https://u2.example/", "socks5", false},
                   {"c3", "https://u3.example/", "socks4", true}};
  const auto list = effectiveSources(sampleCatalogue(), config);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, 7);
  EXPECT_EQ(list[1].ID, 900000);
  EXPECT_EQ(list[2].ID, 900002);
  EXPECT_EQ(list[2].TypeHint, "socks4");
  EXPECT_EQ(list[2].ParserKind, "raw_txt");
  EXPECT_EQ(list[2].Status, "active");
  config.Disabled = {7};
  EXPECT_EQ(effectiveSources(sampleCatalogue(), config).front().ID, 900000);
}

TEST(SourcesFile, CorruptOrWrongTypesStartEmpty) {
  TempHome home;
  for (const char* doc :
       {"{broken", R"({"custom": [{"id": 5}]})", R"({"disabled": [1.5]})", R"({"custom": {}})"}) {
    writeFile(sourcesConfigPath(), doc);
    const SourcesConfig c = loadSourcesConfig();
    EXPECT_TRUE(c.Custom.empty() && c.Disabled.empty()) << doc;
    EXPECT_TRUE(std::filesystem::exists(sourcesConfigPath().string() + ".bad")) << doc;
  }
  writeFile(sourcesConfigPath(), R"({"custom": null, "disabled": null})");
  EXPECT_TRUE(loadSourcesConfig().Custom.empty());
}

TEST(SourceMethods, SeedOnlineAndRefreshUsesCache) {
  TempHome home;
  TestApp t(sampleCatalogue());
  const Json seed = t.call("Seed");
  EXPECT_EQ(seed["generatedAt"], "2026-12-01T10:20:00Z");
  EXPECT_EQ(seed["sources"], 2);
  EXPECT_EQ(seed["verified"], 3);
  EXPECT_EQ(seed["totalActive"], 77);
  EXPECT_EQ(seed["poolUptimePct"], 60);
  EXPECT_FALSE(seed.contains("err"));
  ASSERT_EQ(seed["sourcesView"].size(), 2u);
  const Json& paused = seed["sourcesView"][1];
  EXPECT_EQ(paused["id"], "8");
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["yield"].dump(), "3");
  EXPECT_EQ(seed["sourcesView"][0]["yield"].dump(), "12.5");
  EXPECT_EQ(paused["enabled"], true);
  EXPECT_EQ(paused["custom"], false);
  t.call("RefreshSources");
  EXPECT_EQ(t.loads, 1);  // cached: the service is not asked again
}

TEST(SourceMethods, SeedOfflineGivesUserRowsAndError) {
  TempHome home;
  TestApp t(std::nullopt);
  t.call("AddSource", Json::array({"lists.example/p.txt", "socks5"}));
  const Json seed = t.call("Seed");
  EXPECT_EQ(seed["err"], "fetch artifact https://api.example/curated.json: status 503");
  EXPECT_FALSE(seed.contains("keptAt"));
  EXPECT_FALSE(std::filesystem::exists(keptCataloguePath()));  // a failed load keeps nothing
  EXPECT_FALSE(seed.contains("poolUptimePct"));
  EXPECT_TRUE(seed["sample"].is_null());
  EXPECT_EQ(seed["sources"], 0);
  ASSERT_EQ(seed["sourcesView"].size(), 1u);
  EXPECT_EQ(seed["sourcesView"][0]["status"], "custom");
  EXPECT_FALSE(seed["sourcesView"][0].contains("alive"));
  auto refresh = t.app->call("RefreshSources", Json::array());
  ASSERT_FALSE(refresh.ok());
  EXPECT_EQ(refresh.error().message(), "fetch artifact https://api.example/curated.json: status 503");
}

TEST(SourceMethods, AddRemoveAndEnable) {
  TempHome home;
  TestApp t(sampleCatalogue());
  t.call("Seed");

  Json rows = t.call("AddSource", Json::array({"  lists.example/p.txt ", "HTTP"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["url"], "https://lists.example/p.txt");
  const std::string id = rows[2]["id"];
  EXPECT_EQ(id[0], 'c');
  EXPECT_GT(id.size(), 15u);
  const std::string file = readFile(sourcesConfigPath());
  EXPECT_NE(file.find("\"hint\": \"HTTP\""), std::string::npos) << file;

  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"   ", "empty url"},
           {"http://127.0.0.1:8080/list", "refusing private/loopback host 127.0.0.1"},
           {"https://[::1]/x", "refusing private/loopback host ::1"},
           {"10.1.2.3/list", "refusing private/loopback host 10.1.2.3"},
           {"lan.example/list", "refusing host lan.example (resolves to private/loopback 192.168.7.7)"}}) {
    auto r = t.app->call("AddSource", Json::array({url, ""}));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(t.call("Seed")["sourcesView"].size(), 3u);

  rows = t.call("SetSourceEnabled", Json::array({"7", false}));
  rows = t.call("SetSourceEnabled", Json::array({"7", false}));
  EXPECT_EQ(rows[0]["enabled"], false);
  EXPECT_EQ(loadSourcesConfig().Disabled, std::vector<std::int64_t>{7});
  rows = t.call("SetSourceEnabled", Json::array({"7", true}));
  EXPECT_TRUE(loadSourcesConfig().Disabled.empty());
  rows = t.call("SetSourceEnabled", Json::array({id, false}));
  EXPECT_EQ(rows[2]["enabled"], false);
  const std::string before = readFile(sourcesConfigPath());
  std::filesystem::remove(sourcesConfigPath());
  t.call("SetSourceEnabled", Json::array({"x", false}));  // changes nothing, still rewrites the file
  EXPECT_TRUE(std::filesystem::exists(sourcesConfigPath()));
  writeFile(sourcesConfigPath(), before);

  rows = t.call("RemoveSource", Json::array({"7"}));  // a catalogue id removes nothing
  EXPECT_EQ(rows.size(), 3u);
  rows = t.call("RemoveSource", Json::array({id}));
  EXPECT_EQ(rows.size(), 2u);
}

// Overlapping changes from the page are applied one after another and none is lost.
TEST(SourceMethods, ConcurrentAddsLoseNothing) {
  TempHome home;
  TestApp t(std::nullopt);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto r = t.app->call(
            "AddSource",
            Json::array({"https://203.0.113." + std::to_string(i) + "/" + std::to_string(j), ""}));
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(loadSourcesConfig().Custom.size(), 40u);
}

TEST(SourceMethods, ChangedCatalogueAddressDropsTheCache) {
  TempHome home;
  TestApp t(sampleCatalogue());
  t.call("Seed");
  Json settings = t.call("GetSettings");
  settings["artifactURL"] = "https://203.0.113.50/curated.json";
  t.call("SaveSettings", Json::array({settings}));
  EXPECT_EQ(t.app->cachedArtifact(), nullptr);
  t.call("Seed");
  EXPECT_EQ(t.loads, 2);
  EXPECT_EQ(artifactURL(), "https://203.0.113.50/curated.json");
}

// A start-up without the service shows the catalogue the last successful load kept, and says so.
TEST(KeptCatalogue, SeedWithoutTheServiceUsesTheKeptCopy) {
  TempHome home;
  {
    TestApp online(sampleCatalogue());
    online.call("Seed");
  }
  TestApp offline(std::nullopt);
  offline.call("AddSource", Json::array({"lists.example/p.txt", ""}));
  const Json seed = offline.call("Seed");
  EXPECT_EQ(seed["keptAt"], "2026-12-01T10:20:00Z");
  EXPECT_EQ(seed["err"], kOutage);
  EXPECT_EQ(seed["generatedAt"], "2026-12-01T10:20:00Z");
  EXPECT_EQ(seed["sources"], 2);
  EXPECT_EQ(seed["verified"], 3);
  ASSERT_EQ(seed["sourcesView"].size(), 3u);
  EXPECT_EQ(seed["sourcesView"][0]["url"], "https://a.example/list.txt");
  EXPECT_EQ(seed["sourcesView"][2]["status"], "custom");
  // The copy stands in only until the service answers: the next use asks again, and finds it back.
  EXPECT_EQ(offline.call("RefreshSources").size(), 3u);
  EXPECT_EQ(offline.loads, 2);
  offline.serve(sampleCatalogue());
  EXPECT_FALSE(offline.call("Seed").contains("keptAt"));
  EXPECT_EQ(offline.loads, 3);
}

TEST(KeptCatalogue, EverySuccessfulLoadReplacesItAndAFailedOneLeavesIt) {
  TempHome home;
  TestApp t(sampleCatalogue());
  t.call("Seed");
  auto kept = readKeptCatalogue();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->artifact.Sources.size(), 2u);

  catalog::Artifact newer = sampleCatalogue();
  newer.GeneratedAt = "2026-12-02T08:00:00Z";
  newer.Sources.pop_back();
  t.serve(newer);
  ASSERT_TRUE(t.app->loadArtifact(true, Context::background()).ok());
  kept = readKeptCatalogue();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->artifact.GeneratedAt, "2026-12-02T08:00:00Z");
  EXPECT_EQ(kept->artifact.Sources.size(), 1u);

  const std::string before = readFile(keptCataloguePath());
  t.serve(std::nullopt);
  auto loaded = t.app->loadArtifact(true, Context::background());
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->kept);
  EXPECT_EQ(loaded->loadError, kOutage);
  EXPECT_EQ(loaded->keptAt, "2026-12-02T08:00:00Z");
  EXPECT_EQ(loaded->artifact->Sources.size(), 1u);
  EXPECT_EQ(readFile(keptCataloguePath()), before);
}

// A kept copy that is not a catalogue is passed over: the start-up fails as it does without one.
TEST(KeptCatalogue, CorruptOrUnreadableCopiesAreIgnored) {
  const std::vector<std::string> broken = {
      "",
      "{broken",
      "[]",
      R"({"schema_version": 0, "sources": []})",
      R"({"schema_version": 1, "sources": {}})",
      R"({"schema_version": 1, "sources": [{"id": "seven"}]})",
      std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& text : broken) {
    TempHome home;
    writeFile(keptCataloguePath(), text);
    TestApp t(std::nullopt);
    const Json seed = t.call("Seed");
    EXPECT_EQ(seed["err"], kOutage) << text.substr(0, 40);
    EXPECT_FALSE(seed.contains("keptAt")) << text.substr(0, 40);
    EXPECT_EQ(seed["sources"], 0) << text.substr(0, 40);
  }
  TempHome home;
  std::filesystem::create_directories(keptCataloguePath());
  TestApp t(std::nullopt);
  EXPECT_FALSE(t.call("Seed").contains("keptAt"));
}

TEST(KeptCatalogue, ItsTimeIsTheCataloguesElseWhenItWasWritten) {
  TempHome home;
  catalog::Artifact a = sampleCatalogue();
  a.GeneratedAt = "2026-12-01T12:20:00.250+02:00";
  ASSERT_TRUE(keepCatalogue(a).ok());
  EXPECT_EQ(readKeptCatalogue()->keptAt, "2026-12-01T10:20:00.25Z");

  a.GeneratedAt = "this morning";
  ASSERT_TRUE(keepCatalogue(a).ok());
  const auto written = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                       std::chrono::minutes(4) + std::chrono::seconds(5);
  std::filesystem::last_write_time(keptCataloguePath(), std::chrono::file_clock::from_sys(written));
  const auto kept = readKeptCatalogue();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->keptAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(kept->artifact.GeneratedAt, "this morning");
}

// A load the user cancelled is no outage: it ends with its own error, not with the kept copy.
TEST(KeptCatalogue, ACancelledLoadDoesNotFallBack) {
  TempHome home;
  ASSERT_TRUE(keepCatalogue(sampleCatalogue()).ok());
  TestApp t(std::nullopt);
  const auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  auto loaded = t.app->loadArtifact(true, cancelled);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), kOutage);
  EXPECT_TRUE(t.app->loadArtifact(true, Context::background())->kept);
}

}  // namespace
}  // namespace qrl::app

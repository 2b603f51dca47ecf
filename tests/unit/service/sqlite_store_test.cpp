#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json_doc.h"
#include "service/store.h"
#include "support/fixtures.h"

namespace qrl::service {
namespace {

using qrl::testing::TempHome;
using namespace std::string_literals;

// 2026-01-01T00:00:00Z.
constexpr std::int64_t kNewYear = 1767225600;
constexpr std::int64_t kDay = 86400;

class SqliteStoreTest : public ::testing::Test {
 protected:
  std::string path() const { return (home_.root() / "service.db").string(); }

  std::unique_ptr<Store> open() {
    auto store = openSqliteStore(path());
    if (!store.ok()) {
      ADD_FAILURE() << store.error().message();
      return nullptr;
    }
    return std::move(*store);
  }

  void SetUp() override {
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  // A finished build holding the given outcomes.
  std::int64_t finishedBuild(const std::vector<SourceOutcome>& outcomes, std::int64_t at = kNewYear) {
    const auto id = store_->beginBuild(at);
    EXPECT_TRUE(id.ok()) << id.error().message();
    const Status recorded = store_->recordSources(*id, outcomes);
    EXPECT_TRUE(recorded.ok()) << recorded.error().message();
    const Status finished = store_->finishBuild(*id, at + 60, "published");
    EXPECT_TRUE(finished.ok()) << finished.error().message();
    return *id;
  }

  TempHome home_;
  std::unique_ptr<Store> store_;
};

ProxyCheck check(const std::string& address, bool alive, std::int64_t at) {
  ProxyCheck c;
  c.address = address;
  c.alive = alive;
  c.protocol = alive ? "socks5" : "";
  c.latencyMs = alive ? 340 : 0;
  c.anonymity = alive ? "elite" : "";
  c.country = alive ? "NL" : "";
  c.speedKBps = alive ? 1200 : 0;
  c.checkedAt = at;
  return c;
}

SourceOutcome outcome(std::int64_t id, bool fetched, std::vector<std::string> listed = {}) {
  SourceOutcome o;
  o.sourceId = id;
  o.fetched = fetched;
  o.error = fetched ? "" : "fetch: HTTP 503";
  o.listed = std::move(listed);
  return o;
}

std::string deviceId(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return id;
}

FirstScanReport report(int device, std::int64_t sourcesOk, std::int64_t alive, std::int64_t seconds,
                       const std::string& error = "") {
  FirstScanReport r;
  r.deviceId = deviceId(device);
  r.version = "0.1.14";
  r.os = "linux";
  r.attempt = 1;
  r.artifactErr = error;
  r.sources = 120;
  r.sourcesOk = sourcesOk;
  r.scraped = 1000;
  r.tested = 900;
  r.alive = alive;
  r.publicIp = true;
  r.seconds = seconds;
  return r;
}

void expectChecksEqual(const std::vector<ProxyCheck>& got, const std::vector<ProxyCheck>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].address, want[i].address) << i;
    EXPECT_EQ(got[i].protocol, want[i].protocol) << i;
    EXPECT_EQ(got[i].alive, want[i].alive) << i;
    EXPECT_EQ(got[i].latencyMs, want[i].latencyMs) << i;
    EXPECT_EQ(got[i].anonymity, want[i].anonymity) << i;
    EXPECT_EQ(got[i].country, want[i].country) << i;
    EXPECT_EQ(got[i].speedKBps, want[i].speedKBps) << i;
    EXPECT_EQ(got[i].checkedAt, want[i].checkedAt) << i;
  }
}

TEST_F(SqliteStoreTest, BuildRoundTrip) {
  const auto first = store_->beginBuild(kNewYear);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::vector<SourceOutcome> sources = {
      outcome(12, true, {"203.0.113.9:3128", "[2001:db8::1]:1080", "198.51.100.4:80", "203.0.113.9:3128"}),
      outcome(3, false),
  };
  ASSERT_TRUE(store_->recordSources(*first, sources).ok());
  ProxyCheck odd = check("[2001:db8::1]:1080", true, kNewYear + 5);
  odd.protocol = "http";
  odd.latencyMs = 7;
  odd.speedKBps = 0;
  const std::vector<ProxyCheck> checks = {check("203.0.113.9:3128", false, kNewYear + 9), odd,
                                          check("198.51.100.4:80", true, kNewYear + 1)};
  ASSERT_TRUE(store_->recordChecks(*first, checks).ok());
  ASSERT_TRUE(store_->finishBuild(*first, kNewYear + 600, "published").ok());

  // A second build's records stay apart from the first's.
  const auto second = store_->beginBuild(kNewYear + 3600);
  ASSERT_TRUE(second.ok());
  EXPECT_GT(*second, *first);
  ASSERT_TRUE(store_->recordSources(*second, {outcome(3, true, {"192.0.2.1:8080"})}).ok());
  ASSERT_TRUE(store_->recordChecks(*second, {check("192.0.2.1:8080", true, kNewYear + 3700)}).ok());

  const auto gotSources = store_->sourcesOf(*first);
  ASSERT_TRUE(gotSources.ok()) << gotSources.error().message();
  ASSERT_EQ(gotSources->size(), 2u);
  // In source id order; a source's addresses distinct, in text order.
  EXPECT_EQ((*gotSources)[0].sourceId, 3);
  EXPECT_FALSE((*gotSources)[0].fetched);
  EXPECT_EQ((*gotSources)[0].error, "fetch: HTTP 503");
  EXPECT_TRUE((*gotSources)[0].listed.empty());
  EXPECT_EQ((*gotSources)[1].sourceId, 12);
  EXPECT_TRUE((*gotSources)[1].fetched);
  EXPECT_EQ((*gotSources)[1].error, "");
  EXPECT_EQ((*gotSources)[1].listed,
            (std::vector<std::string>{"198.51.100.4:80", "203.0.113.9:3128", "[2001:db8::1]:1080"}));

  const auto gotChecks = store_->checksOf(*first);
  ASSERT_TRUE(gotChecks.ok()) << gotChecks.error().message();
  expectChecksEqual(*gotChecks, checks);  // in the order recorded

  const auto secondChecks = store_->checksOf(*second);
  ASSERT_TRUE(secondChecks.ok());
  ASSERT_EQ(secondChecks->size(), 1u);
  EXPECT_EQ((*secondChecks)[0].address, "192.0.2.1:8080");
  const auto secondSources = store_->sourcesOf(*second);
  ASSERT_TRUE(secondSources.ok());
  ASSERT_EQ(secondSources->size(), 1u);
  EXPECT_EQ((*secondSources)[0].listed, std::vector<std::string>{"192.0.2.1:8080"});

  EXPECT_TRUE(store_->checksOf(*second + 1)->empty());
  EXPECT_TRUE(store_->sourcesOf(*second + 1)->empty());
}

TEST_F(SqliteStoreTest, RecordsForAnUnknownBuildAreRefused) {
  const Status checks = store_->recordChecks(41, {check("192.0.2.1:80", true, kNewYear)});
  ASSERT_FALSE(checks.ok());
  EXPECT_EQ(checks.error().message(), "store: record checks: FOREIGN KEY constraint failed");
  const Status sources = store_->recordSources(41, {outcome(1, true)});
  ASSERT_FALSE(sources.ok());
  EXPECT_EQ(sources.error().message(), "store: record sources: FOREIGN KEY constraint failed");
  const Status finished = store_->finishBuild(41, kNewYear, "published");
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().message(), "store: finish build: no build 41");
  EXPECT_TRUE(store_->uptimeSince(0)->empty());
  EXPECT_EQ(store_->lastFinishedBuild()->id, 0);
}

// A batch that fails partway leaves nothing of itself behind, and the store goes on working.
TEST_F(SqliteStoreTest, AFailedBatchIsUndoneWhole) {
  const auto build = store_->beginBuild(kNewYear);
  ASSERT_TRUE(build.ok());
  const Status twice = store_->recordSources(
      *build, {outcome(1, true, {"192.0.2.1:80"}), outcome(2, false), outcome(1, false)});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message().rfind("store: record sources: UNIQUE constraint failed", 0), 0u)
      << twice.error().message();
  EXPECT_TRUE(store_->sourcesOf(*build)->empty());
  ASSERT_TRUE(store_->recordSources(*build, {outcome(1, true, {"192.0.2.1:80"})}).ok());
  EXPECT_EQ(store_->sourcesOf(*build)->size(), 1u);
}

TEST_F(SqliteStoreTest, UptimeSinceCountsChecksInTheWindowOverAllBuilds) {
  const std::int64_t since = kNewYear + 1000;
  const auto b1 = store_->beginBuild(kNewYear);
  ASSERT_TRUE(store_
                  ->recordChecks(*b1, {check("a:1", true, since - 1), check("b:2", true, since - 500),
                                       check("a:1", false, since)})
                  .ok());
  ASSERT_TRUE(store_->finishBuild(*b1, since + 1, "published").ok());
  const auto b2 = store_->beginBuild(since + 100);
  ASSERT_TRUE(
      store_->recordChecks(*b2, {check("a:1", true, since + 200), check("c:3", false, since + 200)}).ok());
  // Not finished: its checks count all the same.
  const auto b3 = store_->beginBuild(since + 300);
  ASSERT_TRUE(
      store_->recordChecks(*b3, {check("a:1", true, since + 400), check("c:3", true, since + 400)}).ok());

  const auto got = store_->uptimeSince(since);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);  // b:2 was only checked before the window
  EXPECT_EQ(got->at("a:1").checks, 3);
  EXPECT_EQ(got->at("a:1").alive, 2);
  EXPECT_EQ(got->at("c:3").checks, 2);
  EXPECT_EQ(got->at("c:3").alive, 1);

  const auto all = store_->uptimeSince(0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->at("a:1").checks, 4);
  EXPECT_EQ(all->at("a:1").alive, 3);
  EXPECT_EQ(all->at("b:2").checks, 1);
  EXPECT_TRUE(store_->uptimeSince(since + 401)->empty());
}

TEST_F(SqliteStoreTest, FailedBuildsInARow) {
  // Each case: the builds oldest first, for source 7: 'f' fetched, 'x' failed, '-' not recorded,
  // 'u' failed in a build that never finished.
  struct Case {
    const char* builds;
    std::int64_t want;
  } cases[] = {
      {"", 0}, {"f", 0}, {"x", 1}, {"fxx", 2}, {"xxf", 0}, {"xxx", 3}, {"xx-x", 1}, {"xxxu", 3}, {"fxu", 1},
  };
  for (const Case& c : cases) {
    TempHome home;
    auto opened = openSqliteStore((home.root() / "s.db").string());
    ASSERT_TRUE(opened.ok());
    Store& s = **opened;
    for (const char* b = c.builds; *b != '\0'; ++b) {
      const auto id = s.beginBuild(kNewYear);
      ASSERT_TRUE(id.ok());
      // Another source's outcome in every build, the opposite of source 7's: it must not be counted.
      std::vector<SourceOutcome> outcomes = {outcome(8, *b != 'f')};
      if (*b != '-') outcomes.push_back(outcome(7, *b == 'f'));
      ASSERT_TRUE(s.recordSources(*id, outcomes).ok());
      if (*b != 'u') {
        ASSERT_TRUE(s.finishBuild(*id, kNewYear + 60, "published").ok());
      }
    }
    const auto got = s.failedBuildsInARow(7);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.builds;
  }
}

TEST_F(SqliteStoreTest, LastFinishedBuildIgnoresUnfinishedOnes) {
  const auto none = store_->lastFinishedBuild();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->id, 0);
  const auto b1 = store_->beginBuild(kNewYear);
  ASSERT_TRUE(b1.ok());
  EXPECT_EQ(store_->lastFinishedBuild()->id, 0);
  ASSERT_TRUE(store_->finishBuild(*b1, kNewYear + 50, "too few sources").ok());
  const auto b2 = store_->beginBuild(kNewYear + 100);
  ASSERT_TRUE(b2.ok());

  const auto got = store_->lastFinishedBuild();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, *b1);
  EXPECT_EQ(got->startedAt, kNewYear);
  EXPECT_EQ(got->finishedAt, kNewYear + 50);
  EXPECT_EQ(got->outcome, "too few sources");

  ASSERT_TRUE(store_->finishBuild(*b2, kNewYear + 150, "published").ok());
  EXPECT_EQ(store_->lastFinishedBuild()->id, *b2);
}

TEST_F(SqliteStoreTest, OneReportPerDevice) {
  const auto first = store_->addReport(report(1, 90, 300, 500, "first"), kNewYear);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, ReportIntake::kStored);
  const auto repeat = store_->addReport(report(1, 10, 10, 10, "second"), kNewYear + 10);
  ASSERT_TRUE(repeat.ok()) << repeat.error().message();
  EXPECT_EQ(*repeat, ReportIntake::kRepeat);
  EXPECT_EQ(*store_->addReport(report(2, 1, 1, 1), kNewYear + 20), ReportIntake::kStored);

  const auto summary = store_->reportSummary(0);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->at("reports"), 2);
  EXPECT_EQ(summary->at("devices"), 2);
  // The repeat changed nothing of the stored report.
  EXPECT_EQ(jsonCompact(summary->at("catalogue_errors")), R"([{"error":"first","count":1}])");
}

TEST_F(SqliteStoreTest, ReportSummaryPerDay) {
  const auto empty = store_->reportSummary(0);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(jsonCompact(*empty), R"({"reports":0,"devices":0,"days":[],"catalogue_errors":[]})");

  struct Row {
    std::int64_t at;
    std::int64_t sourcesOk, alive, seconds;
  } rows[] = {
      // Before the window: would move every figure of the first day.
      {kNewYear - 1, 1000, 1000, 1000},
      // 2026-01-01: three reports, the last one in its final second.
      {kNewYear, 10, 5, 100},
      {kNewYear + 3600, 30, 1, 300},
      {kNewYear + kDay - 1, 20, 3, 200},
      // 2026-01-02: four; the middle pairs' means are 2.5, 25 and 5.
      {kNewYear + kDay, 4, 40, 9},
      {kNewYear + kDay + 10, 1, 10, 3},
      {kNewYear + kDay + 20, 3, 30, 1},
      {kNewYear + kDay + 30, 2, 20, 7},
      // 2026-01-04 after a day without reports.
      {kNewYear + 3 * kDay + 5, 8, 9, 10},
  };
  int device = 0;
  // Received out of time order: the days still come out in order.
  for (int i : {8, 3, 0, 1, 6, 2, 4, 7, 5}) {
    const Row& r = rows[i];
    ASSERT_TRUE(store_->addReport(report(++device, r.sourcesOk, r.alive, r.seconds), r.at).ok());
  }

  const auto got = store_->reportSummary(kNewYear);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(
      jsonCompact(*got),
      R"({"reports":8,"devices":8,"days":[)"
      R"({"day":"2026-01-01","reports":3,"median_sources_ok":20,"median_alive":3,"median_seconds":200},)"
      R"({"day":"2026-01-02","reports":4,"median_sources_ok":2.5,"median_alive":25,"median_seconds":5},)"
      R"({"day":"2026-01-04","reports":1,"median_sources_ok":8,"median_alive":9,"median_seconds":10}],)"
      R"("catalogue_errors":[]})");

  const auto lastDay = store_->reportSummary(kNewYear + 2 * kDay);
  ASSERT_TRUE(lastDay.ok());
  EXPECT_EQ(lastDay->at("reports"), 1);
  EXPECT_EQ(lastDay->at("days").size(), 1u);
  EXPECT_EQ(store_->reportSummary(0)->at("reports"), 9);
}

TEST_F(SqliteStoreTest, ReportSummaryRanksCatalogueErrors) {
  int device = 0;
  const auto add = [&](const std::string& error, int times, std::int64_t at) {
    for (int i = 0; i < times; ++i)
      ASSERT_TRUE(store_->addReport(report(++device, 1, 1, 1, error), at).ok());
  };
  add("old failure", 9, kNewYear - 1);  // before the window
  add("", 6, kNewYear);                 // no error
  add("timeout", 3, kNewYear);
  add("refused", 2, kNewYear + 1);
  add("dns", 2, kNewYear + 2);
  for (const char* single : {"k", "j", "i", "h", "g", "f", "e", "d", "c"})
    add(single, 1, kNewYear + 3);

  const auto got = store_->reportSummary(kNewYear);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->at("reports"), 6 + 3 + 2 + 2 + 9);
  // Most frequent first, ties in text order, ten at most.
  EXPECT_EQ(
      jsonCompact(got->at("catalogue_errors")),
      R"([{"error":"timeout","count":3},{"error":"dns","count":2},{"error":"refused","count":2},)"
      R"({"error":"c","count":1},{"error":"d","count":1},{"error":"e","count":1},{"error":"f","count":1},)"
      R"({"error":"g","count":1},{"error":"h","count":1},{"error":"i","count":1}])");
}

// Values that are SQL or carry quotes are data: stored and read back byte for byte.
TEST_F(SqliteStoreTest, HostileTextsAreStoredVerbatim) {
  const std::string hostile = "x'); DROP TABLE reports;--";
  const std::string quotes = "\"a\" 'b' \\c\\ ; --\n\0 end"s;
  const auto build = store_->beginBuild(kNewYear);
  ASSERT_TRUE(build.ok());
  SourceOutcome failed = outcome(5, false, {hostile, quotes});
  failed.error = hostile;
  ASSERT_TRUE(store_->recordSources(*build, {failed}).ok());
  ProxyCheck c = check(hostile, true, kNewYear);
  c.anonymity = quotes;
  c.country = "'";
  ASSERT_TRUE(store_->recordChecks(*build, {c}).ok());
  ASSERT_TRUE(store_->finishBuild(*build, kNewYear + 1, hostile).ok());
  FirstScanReport r = report(1, 1, 1, 1, hostile);
  r.deviceId = "x' OR '1'='1";
  ASSERT_EQ(*store_->addReport(r, kNewYear), ReportIntake::kStored);
  r.artifactErr = quotes;
  r.deviceId = deviceId(2);
  ASSERT_EQ(*store_->addReport(r, kNewYear), ReportIntake::kStored);

  const auto sources = store_->sourcesOf(*build);
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].error, hostile);
  EXPECT_EQ((*sources)[0].listed, (std::vector<std::string>{quotes, hostile}));
  const auto checks = store_->checksOf(*build);
  ASSERT_TRUE(checks.ok());
  expectChecksEqual(*checks, {c});
  EXPECT_EQ(store_->lastFinishedBuild()->outcome, hostile);
  EXPECT_EQ(store_->uptimeSince(0)->count(hostile), 1u);
  const auto summary = store_->reportSummary(0);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->at("reports"), 2);
  ASSERT_EQ(summary->at("catalogue_errors").size(), 2u);
  EXPECT_EQ(summary->at("catalogue_errors").at(0).at("error"), quotes);
  EXPECT_EQ(summary->at("catalogue_errors").at(1).at("error"), hostile);
  // The repeat of the odd device id is recognised as one.
  r.deviceId = "x' OR '1'='1";
  EXPECT_EQ(*store_->addReport(r, kNewYear), ReportIntake::kRepeat);
}

TEST_F(SqliteStoreTest, ReopeningKeepsEverything) {
  const auto build = store_->beginBuild(kNewYear);
  ASSERT_TRUE(build.ok());
  ASSERT_TRUE(store_->recordSources(*build, {outcome(4, false, {"192.0.2.7:3128"})}).ok());
  ASSERT_TRUE(store_->recordChecks(*build, {check("192.0.2.7:3128", true, kNewYear + 3)}).ok());
  ASSERT_TRUE(store_->finishBuild(*build, kNewYear + 9, "published").ok());
  ASSERT_TRUE(store_->addReport(report(1, 2, 3, 4, "boom"), kNewYear).ok());
  const std::string before = jsonCompact(*store_->reportSummary(0));
  store_.reset();

  store_ = open();
  ASSERT_NE(store_, nullptr);
  const auto last = store_->lastFinishedBuild();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->id, *build);
  EXPECT_EQ(last->finishedAt, kNewYear + 9);
  EXPECT_EQ(store_->sourcesOf(*build)->at(0).listed, std::vector<std::string>{"192.0.2.7:3128"});
  EXPECT_EQ(*store_->failedBuildsInARow(4), 1);
  expectChecksEqual(*store_->checksOf(*build), {check("192.0.2.7:3128", true, kNewYear + 3)});
  EXPECT_EQ(jsonCompact(*store_->reportSummary(0)), before);
  EXPECT_EQ(*store_->addReport(report(1, 0, 0, 0), kNewYear + 5), ReportIntake::kRepeat);
  // The next build does not reuse an id.
  EXPECT_GT(*store_->beginBuild(kNewYear + 100), *build);
}

// The file itself: the write-ahead log, and a schema version that a later program can migrate from.
TEST_F(SqliteStoreTest, FileCarriesItsSchemaVersion) {
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const auto pragma = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return value;
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA user_version"), "1");
  // A file written by a later program is left alone rather than misread.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const auto newer = openSqliteStore(path());
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().message(),
            "store: migrate: the database has schema version 2, newer than this program's 1");

  const auto nowhere = openSqliteStore((home_.root() / "missing" / "s.db").string());
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().message().rfind("store: open ", 0), 0u) << nowhere.error().message();
}

// A build's checks go in as one transaction. Committing row by row would cost about one commit per
// row; a commit's cost is measured here on the same store and machine (a thousand calls of one check
// each), so the comparison holds under a sanitizer and a loaded machine alike.
TEST_F(SqliteStoreTest, FiftyThousandChecksAtOnce) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  constexpr int kChecks = 50000, kSingleCalls = 1000;
  std::vector<ProxyCheck> checks;
  for (int i = 0; i < kChecks; ++i) {
    checks.push_back(check("198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":8080",
                           i % 3 == 0, kNewYear + i));
  }
  const auto build = store_->beginBuild(kNewYear);
  ASSERT_TRUE(build.ok());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSingleCalls; ++i) {
    ASSERT_TRUE(
        store_->recordChecks(*build, {check("192.0.2.1:" + std::to_string(i), true, kNewYear - 1)}).ok());
  }
  const auto singles = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  const Status recorded = store_->recordChecks(*build, checks);
  const auto batch = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(recorded.ok()) << recorded.error().message();
  const auto rowByRow = singles * (kChecks / kSingleCalls);
  std::printf("%d checks in one call: %lld ms; one call per check would take about %lld ms\n", kChecks,
              static_cast<long long>(duration_cast<milliseconds>(batch).count()),
              static_cast<long long>(duration_cast<milliseconds>(rowByRow).count()));
  EXPECT_LT(batch, rowByRow / 3);
  EXPECT_EQ(store_->checksOf(*build)->size(), static_cast<std::size_t>(kChecks + kSingleCalls));
  EXPECT_EQ(store_->uptimeSince(kNewYear + kChecks - 10)->size(), 10u);
}

// Report intake on several threads while the builder records checks: every call succeeds and nothing
// is lost or counted twice.
TEST_F(SqliteStoreTest, ConcurrentReportsAndChecks) {
  constexpr int kReporters = 4, kReportsEach = 150, kBatches = 20, kChecksPerBatch = 400;
  const auto build = store_->beginBuild(kNewYear);
  ASSERT_TRUE(build.ok());
  std::vector<std::thread> threads;
  std::vector<int> failures(kReporters + 1, 0);
  for (int t = 0; t < kReporters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReportsEach; ++i) {
        const auto got = store_->addReport(report(t * kReportsEach + i, i, i, i), kNewYear + i);
        if (!got.ok() || *got != ReportIntake::kStored) ++failures[t];
        // Each device once more: always a repeat, never a second row.
        if (i % 10 == 0) {
          const auto again = store_->addReport(report(t * kReportsEach + i, 0, 0, 0), kNewYear + i);
          if (!again.ok() || *again != ReportIntake::kRepeat) ++failures[t];
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<ProxyCheck> checks;
      for (int i = 0; i < kChecksPerBatch; ++i) {
        checks.push_back(
            check("192.0.2." + std::to_string(b) + ":" + std::to_string(1000 + i), true, kNewYear));
      }
      if (!store_->recordChecks(*build, checks).ok()) ++failures[kReporters];
      if (!store_->uptimeSince(kNewYear).ok()) ++failures[kReporters];
    }
  });
  for (auto& t : threads)
    t.join();
  for (int t = 0; t <= kReporters; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;

  const auto summary = store_->reportSummary(0);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->at("reports"), kReporters * kReportsEach);
  EXPECT_EQ(summary->at("devices"), kReporters * kReportsEach);
  EXPECT_EQ(store_->checksOf(*build)->size(), static_cast<std::size_t>(kBatches * kChecksPerBatch));
  EXPECT_EQ(store_->uptimeSince(0)->size(), static_cast<std::size_t>(kBatches * kChecksPerBatch));
}

}  // namespace
}  // namespace qrl::service

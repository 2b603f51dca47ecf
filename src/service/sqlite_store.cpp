// The embedded store over SQLite.
//
// Concurrency: one connection, and every call holds the store's mutex for its whole length. The writers
// (report intake on the server's threads, the builder on its own) would take SQLite's single write lock
// in turn anyway, and the reads are small or rare (the summary, the builder's own look-ups), so a
// connection per thread would add open handles and busy retries without adding throughput. The busy
// timeout is for other processes that open the same file (the command line reading figures).
//
// Every value reaches SQL as a bound parameter; the only SQL text is fixed in this file.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "service/store.h"

namespace qrl::service {
namespace {

// Each entry takes the database from the schema version of its index to the next one and records the
// new version, so a later program adds an entry and older files catch up on their first open.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE builds (
  id INTEGER PRIMARY KEY,
  started_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL DEFAULT ''
) STRICT;

CREATE TABLE build_sources (
  build INTEGER NOT NULL REFERENCES builds(id),
  source_id INTEGER NOT NULL,
  fetched INTEGER NOT NULL,
  error TEXT NOT NULL,
  PRIMARY KEY (build, source_id)
) WITHOUT ROWID, STRICT;
-- A source's history, newest build first, without reading every build's outcomes.
CREATE INDEX build_sources_by_source ON build_sources(source_id, build);

CREATE TABLE source_listings (
  build INTEGER NOT NULL,
  source_id INTEGER NOT NULL,
  address TEXT NOT NULL,
  PRIMARY KEY (build, source_id, address),
  FOREIGN KEY (build, source_id) REFERENCES build_sources(build, source_id)
) WITHOUT ROWID, STRICT;

CREATE TABLE checks (
  build INTEGER NOT NULL REFERENCES builds(id),
  address TEXT NOT NULL,
  protocol TEXT NOT NULL,
  alive INTEGER NOT NULL,
  latency_ms INTEGER NOT NULL,
  anonymity TEXT NOT NULL,
  country TEXT NOT NULL,
  speed_kbps INTEGER NOT NULL,
  checked_at INTEGER NOT NULL
) STRICT;
CREATE INDEX checks_by_build ON checks(build);
-- Uptime over a window reads this index alone: the time range, then the address and its verdict.
CREATE INDEX checks_by_time ON checks(checked_at, address, alive);

CREATE TABLE reports (
  device_id TEXT PRIMARY KEY,
  version TEXT NOT NULL,
  os TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  artifact_err TEXT NOT NULL,
  sources INTEGER NOT NULL,
  sources_ok INTEGER NOT NULL,
  scraped INTEGER NOT NULL,
  tested INTEGER NOT NULL,
  alive INTEGER NOT NULL,
  public_ip INTEGER NOT NULL,
  stopped INTEGER NOT NULL,
  seconds INTEGER NOT NULL,
  prior_data INTEGER NOT NULL,
  received_at INTEGER NOT NULL
) WITHOUT ROWID, STRICT;
CREATE INDEX reports_by_time ON reports(received_at);

PRAGMA user_version = 1;
)sql",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// How long a call waits for another process's write lock before it fails.
constexpr int kBusyTimeoutMs = 5000;
// Catalogue errors the summary ranks.
constexpr int kTopErrors = 10;

// A prepared statement, finalised when it goes out of scope. Bind failures are kept and reported by
// the next step, so a sequence of binds needs no check of its own.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v3(db, sql, -1, 0, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value) {
    keep(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  // The text must outlive the step: it is not copied.
  Statement& bind(int index, const std::string& value) {
    keep(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE, or the error code of a failed bind or step.
  int step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_);
  }
  // Ready for the next row's values.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }

 private:
  void keep(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
  }

  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Rolled back unless committed, so that an early return or an exception leaves nothing half written.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // IMMEDIATE for writers: the write lock is taken (or waited for) up front, never upgraded midway,
  // which is where a busy wait cannot help.
  bool begin(bool write) {
    open_ = sqlite3_exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    return open_;
  }
  bool commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// The median of a day's values: the middle one, or the mean of the middle two (a fraction when their
// sum is odd).
Json median(std::vector<std::int64_t>& values) {
  const std::size_t n = values.size();
  std::sort(values.begin(), values.end());
  if (n % 2 == 1) return values[n / 2];
  const std::int64_t a = values[n / 2 - 1], b = values[n / 2];
  if ((a % 2 == 0) == (b % 2 == 0)) return std::midpoint(a, b);
  return static_cast<double>(a) / 2 + static_cast<double>(b) / 2;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // "store: <step>: <what SQLite said>".
  Error failure(const std::string& step) const {
    return Error("store: " + step + ": " + (db_ == nullptr ? "out of memory" : sqlite3_errmsg(db_)));
  }

  Status setUp() {
    return guarded("open", [&]() -> Status {
      sqlite3_extended_result_codes(db_, 1);
      if (sqlite3_busy_timeout(db_, kBusyTimeoutMs) != SQLITE_OK) return failure("open");
      for (const char* pragma :
           {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
        if (sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return failure("open");
      }
      Transaction tx(db_);
      if (!tx.begin(true)) return failure("migrate");
      Statement version(db_, "PRAGMA user_version");
      if (version.step() != SQLITE_ROW) return failure("migrate");
      const std::int64_t from = version.integer(0);
      if (from > kSchemaVersion) {
        return Error("store: migrate: the database has schema version " + std::to_string(from) +
                     ", newer than this program's " + std::to_string(kSchemaVersion));
      }
      for (std::int64_t v = from; v < kSchemaVersion; ++v) {
        if (sqlite3_exec(db_, kMigrations[v], nullptr, nullptr, nullptr) != SQLITE_OK)
          return failure("migrate");
      }
      if (!tx.commit()) return failure("migrate");
      return {};
    });
  }

  Expected<std::int64_t> beginBuild(std::int64_t startedAt) override {
    return guarded("begin build", [&]() -> Expected<std::int64_t> {
      Statement s(db_, "INSERT INTO builds (started_at) VALUES (?1)");
      s.bind(1, startedAt);
      if (s.step() != SQLITE_DONE) return failure("begin build");
      return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
    });
  }

  Status recordSources(std::int64_t build, const std::vector<SourceOutcome>& outcomes) override {
    return guarded("record sources", [&]() -> Status {
      Transaction tx(db_);
      if (!tx.begin(true)) return failure("record sources");
      Statement source(
          db_, "INSERT INTO build_sources (build, source_id, fetched, error) VALUES (?1, ?2, ?3, ?4)");
      Statement listing(db_,
                        "INSERT INTO source_listings (build, source_id, address) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT DO NOTHING");
      for (const SourceOutcome& o : outcomes) {
        source.bind(1, build).bind(2, o.sourceId).bind(3, o.fetched).bind(4, o.error);
        if (source.step() != SQLITE_DONE) return failure("record sources");
        source.reset();
        for (const std::string& address : o.listed) {
          listing.bind(1, build).bind(2, o.sourceId).bind(3, address);
          if (listing.step() != SQLITE_DONE) return failure("record sources");
          listing.reset();
        }
      }
      if (!tx.commit()) return failure("record sources");
      return {};
    });
  }

  Status recordChecks(std::int64_t build, const std::vector<ProxyCheck>& checks) override {
    return guarded("record checks", [&]() -> Status {
      Transaction tx(db_);
      if (!tx.begin(true)) return failure("record checks");
      Statement s(db_,
                  "INSERT INTO checks (build, address, protocol, alive, latency_ms, anonymity, country, "
                  "speed_kbps, checked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      for (const ProxyCheck& c : checks) {
        s.bind(1, build)
            .bind(2, c.address)
            .bind(3, c.protocol)
            .bind(4, c.alive)
            .bind(5, c.latencyMs)
            .bind(6, c.anonymity)
            .bind(7, c.country)
            .bind(8, c.speedKBps)
            .bind(9, c.checkedAt);
        if (s.step() != SQLITE_DONE) return failure("record checks");
        s.reset();
      }
      if (!tx.commit()) return failure("record checks");
      return {};
    });
  }

  Status finishBuild(std::int64_t build, std::int64_t finishedAt, const std::string& outcome) override {
    return guarded("finish build", [&]() -> Status {
      Statement s(db_, "UPDATE builds SET finished_at = ?2, outcome = ?3 WHERE id = ?1");
      s.bind(1, build).bind(2, finishedAt).bind(3, outcome);
      if (s.step() != SQLITE_DONE) return failure("finish build");
      if (sqlite3_changes(db_) == 0) return Error("store: finish build: no build " + std::to_string(build));
      return {};
    });
  }

  Expected<BuildRecord> lastFinishedBuild() override {
    return guarded("last finished build", [&]() -> Expected<BuildRecord> {
      Statement s(db_,
                  "SELECT id, started_at, finished_at, outcome FROM builds WHERE finished_at > 0 "
                  "ORDER BY id DESC LIMIT 1");
      BuildRecord b;
      const int rc = s.step();
      if (rc == SQLITE_ROW) {
        b.id = s.integer(0);
        b.startedAt = s.integer(1);
        b.finishedAt = s.integer(2);
        b.outcome = s.text(3);
      } else if (rc != SQLITE_DONE) {
        return failure("last finished build");
      }
      return b;
    });
  }

  // In source id order, each source's addresses in text order.
  Expected<std::vector<SourceOutcome>> sourcesOf(std::int64_t build) override {
    return guarded("sources of build", [&]() -> Expected<std::vector<SourceOutcome>> {
      Transaction tx(db_);
      if (!tx.begin(false)) return failure("sources of build");
      Statement s(db_,
                  "SELECT source_id, fetched, error FROM build_sources WHERE build = ?1 ORDER BY source_id");
      s.bind(1, build);
      std::vector<SourceOutcome> out;
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) {
        SourceOutcome o;
        o.sourceId = s.integer(0);
        o.fetched = s.integer(1) != 0;
        o.error = s.text(2);
        out.push_back(std::move(o));
      }
      if (rc != SQLITE_DONE) return failure("sources of build");
      Statement l(
          db_, "SELECT source_id, address FROM source_listings WHERE build = ?1 ORDER BY source_id, address");
      l.bind(1, build);
      auto at = out.begin();
      while ((rc = l.step()) == SQLITE_ROW) {
        const std::int64_t id = l.integer(0);
        while (at != out.end() && at->sourceId < id)
          ++at;
        if (at != out.end() && at->sourceId == id) at->listed.push_back(l.text(1));
      }
      if (rc != SQLITE_DONE) return failure("sources of build");
      if (!tx.commit()) return failure("sources of build");
      return out;
    });
  }

  // In the order recorded.
  Expected<std::vector<ProxyCheck>> checksOf(std::int64_t build) override {
    return guarded("checks of build", [&]() -> Expected<std::vector<ProxyCheck>> {
      Statement s(db_,
                  "SELECT address, protocol, alive, latency_ms, anonymity, country, speed_kbps, checked_at "
                  "FROM checks WHERE build = ?1 ORDER BY rowid");
      s.bind(1, build);
      std::vector<ProxyCheck> out;
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) {
        ProxyCheck c;
        c.address = s.text(0);
        c.protocol = s.text(1);
        c.alive = s.integer(2) != 0;
        c.latencyMs = s.integer(3);
        c.anonymity = s.text(4);
        c.country = s.text(5);
        c.speedKBps = s.integer(6);
        c.checkedAt = s.integer(7);
        out.push_back(std::move(c));
      }
      if (rc != SQLITE_DONE) return failure("checks of build");
      return out;
    });
  }

  Expected<std::map<std::string, Uptime>> uptimeSince(std::int64_t since) override {
    return guarded("uptime", [&]() -> Expected<std::map<std::string, Uptime>> {
      Statement s(db_,
                  "SELECT address, count(*), sum(alive) FROM checks WHERE checked_at >= ?1 GROUP BY address");
      s.bind(1, since);
      std::map<std::string, Uptime> out;
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) {
        out.emplace_hint(out.end(), s.text(0), Uptime{.checks = s.integer(1), .alive = s.integer(2)});
      }
      if (rc != SQLITE_DONE) return failure("uptime");
      return out;
    });
  }

  Expected<std::int64_t> failedBuildsInARow(std::int64_t sourceId) override {
    return guarded("failed builds", [&]() -> Expected<std::int64_t> {
      // A finished build that has no outcome for the source ends the run as a fetch does: the source
      // was not tried there, so it did not fail there.
      Statement s(db_,
                  "SELECT bs.fetched FROM builds b LEFT JOIN build_sources bs ON bs.build = b.id AND "
                  "bs.source_id = ?1 WHERE b.finished_at > 0 ORDER BY b.id DESC");
      s.bind(1, sourceId);
      std::int64_t failed = 0;
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) {
        if (s.isNull(0) || s.integer(0) != 0) return failed;
        ++failed;
      }
      if (rc != SQLITE_DONE) return failure("failed builds");
      return failed;
    });
  }

  Expected<ReportIntake> addReport(const FirstScanReport& r, std::int64_t receivedAt) override {
    return guarded("add report", [&]() -> Expected<ReportIntake> {
      // Only a repeated device id is a conflict to pass over; any other failure is an error.
      Statement s(db_,
                  "INSERT INTO reports (device_id, version, os, attempt, artifact_err, sources, sources_ok, "
                  "scraped, tested, alive, public_ip, stopped, seconds, prior_data, received_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                  "ON CONFLICT (device_id) DO NOTHING");
      s.bind(1, r.deviceId)
          .bind(2, r.version)
          .bind(3, r.os)
          .bind(4, r.attempt)
          .bind(5, r.artifactErr)
          .bind(6, r.sources)
          .bind(7, r.sourcesOk)
          .bind(8, r.scraped)
          .bind(9, r.tested)
          .bind(10, r.alive)
          .bind(11, r.publicIp)
          .bind(12, r.stopped)
          .bind(13, r.seconds)
          .bind(14, r.priorData)
          .bind(15, receivedAt);
      if (s.step() != SQLITE_DONE) return failure("add report");
      return sqlite3_changes(db_) == 0 ? ReportIntake::kRepeat : ReportIntake::kStored;
    });
  }

  Expected<Json> reportSummary(std::int64_t since) override {
    return guarded("report summary", [&]() -> Expected<Json> {
      // One read transaction, so the totals, the days and the errors describe the same reports.
      Transaction tx(db_);
      if (!tx.begin(false)) return failure("report summary");

      Statement totals(db_,
                       "SELECT count(*), count(DISTINCT device_id) FROM reports WHERE received_at >= ?1");
      totals.bind(1, since);
      if (totals.step() != SQLITE_ROW) return failure("report summary");

      // In time order, which is day order: one day's figures are held at a time.
      Statement rows(db_,
                     "SELECT strftime('%Y-%m-%d', received_at, 'unixepoch'), sources_ok, alive, seconds "
                     "FROM reports WHERE received_at >= ?1 ORDER BY received_at");
      rows.bind(1, since);
      Json days = Json::array();
      std::string day;
      std::vector<std::int64_t> sourcesOk, alive, seconds;
      const auto closeDay = [&] {
        if (sourcesOk.empty()) return;
        Json d = Json::object();
        d["day"] = day;
        d["reports"] = static_cast<std::int64_t>(sourcesOk.size());
        d["median_sources_ok"] = median(sourcesOk);
        d["median_alive"] = median(alive);
        d["median_seconds"] = median(seconds);
        days.push_back(std::move(d));
        sourcesOk.clear();
        alive.clear();
        seconds.clear();
      };
      int rc;
      while ((rc = rows.step()) == SQLITE_ROW) {
        std::string rowDay = rows.text(0);
        if (rowDay != day) {
          closeDay();
          day = std::move(rowDay);
        }
        sourcesOk.push_back(rows.integer(1));
        alive.push_back(rows.integer(2));
        seconds.push_back(rows.integer(3));
      }
      if (rc != SQLITE_DONE) return failure("report summary");
      closeDay();

      Statement errors(db_,
                       "SELECT artifact_err, count(*) AS n FROM reports WHERE received_at >= ?1 AND "
                       "artifact_err <> '' GROUP BY artifact_err ORDER BY n DESC, artifact_err LIMIT ?2");
      errors.bind(1, since).bind(2, static_cast<std::int64_t>(kTopErrors));
      Json ranked = Json::array();
      while ((rc = errors.step()) == SQLITE_ROW) {
        Json e = Json::object();
        e["error"] = errors.text(0);
        e["count"] = errors.integer(1);
        ranked.push_back(std::move(e));
      }
      if (rc != SQLITE_DONE) return failure("report summary");
      if (!tx.commit()) return failure("report summary");

      Json out = Json::object();
      out["reports"] = totals.integer(0);
      out["devices"] = totals.integer(1);
      out["days"] = std::move(days);
      out["catalogue_errors"] = std::move(ranked);
      return out;
    });
  }

 private:
  // Holds the lock for the whole call and turns anything thrown (an allocation failure) into an error.
  template <class F>
  auto guarded(const char* step, F&& body) -> decltype(body()) {
    try {
      std::lock_guard lock(mu_);
      return body();
    } catch (const std::exception& e) {
      return Error(std::string("store: ") + step + ": " + e.what());
    }
  }

  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace

Expected<std::unique_ptr<Store>> openSqliteStore(const std::string& path) {
  try {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The store owns the handle from here: SQLite hands one back even when the open fails.
    auto store = std::make_unique<SqliteStore>(db);
    if (rc != SQLITE_OK) return store->failure("open " + path);
    if (Status s = store->setUp(); !s) return s.error();
    return std::unique_ptr<Store>(std::move(store));
  } catch (const std::exception& e) {
    return Error(std::string("store: open: ") + e.what());
  }
}

}  // namespace qrl::service

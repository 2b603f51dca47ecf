// What the service keeps: every check of every build, the sources' outcomes per build, and the
// first-scan reports. One small interface, so that a store other than the embedded one can take over
// (docs/service.md).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_doc.h"
#include "service/report.h"

namespace qrl::service {

// How one source fared in one build.
struct SourceOutcome {
  std::int64_t sourceId = 0;
  bool fetched = false;             // fetched and extracted without error
  std::string error;                // why not, when not
  std::vector<std::string> listed;  // distinct addresses ("host:port") the source gave
};

// One test of one address in one build. Times are Unix seconds.
struct ProxyCheck {
  std::string address;   // "host:port", an IPv6 host in brackets: the identity across builds
  std::string protocol;  // the tested protocol; empty when dead
  bool alive = false;
  std::int64_t latencyMs = 0;
  std::string anonymity;
  std::string country;
  std::int64_t speedKBps = 0;
  std::int64_t checkedAt = 0;
};

struct Uptime {
  std::int64_t checks = 0;
  std::int64_t alive = 0;
};

struct BuildRecord {
  std::int64_t id = 0;
  std::int64_t startedAt = 0;
  std::int64_t finishedAt = 0;  // 0 while it runs (or when it never ended)
  std::string outcome;          // "published", or why not
};

enum class ReportIntake { kStored, kRepeat };

class Store {
 public:
  virtual ~Store() = default;

  // Builds: a build is opened, its sources' outcomes and checks recorded, then closed with an outcome.
  virtual Expected<std::int64_t> beginBuild(std::int64_t startedAt) = 0;
  virtual Status recordSources(std::int64_t build, const std::vector<SourceOutcome>& outcomes) = 0;
  virtual Status recordChecks(std::int64_t build, const std::vector<ProxyCheck>& checks) = 0;
  virtual Status finishBuild(std::int64_t build, std::int64_t finishedAt, const std::string& outcome) = 0;
  // The newest build that recorded its checks and finished; none (id 0) before the first.
  virtual Expected<BuildRecord> lastFinishedBuild() = 0;
  virtual Expected<std::vector<SourceOutcome>> sourcesOf(std::int64_t build) = 0;
  virtual Expected<std::vector<ProxyCheck>> checksOf(std::int64_t build) = 0;
  // Checks and live checks per address since a time, over all builds.
  virtual Expected<std::map<std::string, Uptime>> uptimeSince(std::int64_t since) = 0;
  // Consecutive builds, newest first, in which the source could not be fetched (0 when the newest
  // build fetched it).
  virtual Expected<std::int64_t> failedBuildsInARow(std::int64_t sourceId) = 0;

  // Reports: one per device id; a repeat is not stored again.
  virtual Expected<ReportIntake> addReport(const FirstScanReport& report, std::int64_t receivedAt) = 0;
  // What the reports received since a time say: {"reports", "devices", "days": [{"day", "reports",
  // "median_sources_ok", "median_alive", "median_seconds"}], "catalogue_errors": [{"error", "count"}]}.
  virtual Expected<Json> reportSummary(std::int64_t since) = 0;
};

// The embedded store: one SQLite database (write-ahead log) at `path`, made when missing.
Expected<std::unique_ptr<Store>> openSqliteStore(const std::string& path);

}  // namespace qrl::service

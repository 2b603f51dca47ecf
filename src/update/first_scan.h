// The one-time report of how the first catalogue scans went, sent to the maker's report service. It
// carries counts only, no proxy, address or user data, tied to an anonymous device id. At most three
// reports are started (counted in the marker file before sending) and none after one was accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_doc.h"
#include "base/task_group.h"
#include "net/resolver.h"

namespace qrl::update {

inline constexpr const char* kDefaultReportBaseURL = "https://api.quorrel.app";
inline constexpr const char* kReportPath = "first_scan.php";
inline constexpr const char* kMarkerFileName = "first_scan.json";
inline constexpr std::int64_t kMaxReportAttempts = 3;
inline constexpr long kMaxReportRedirects = 4;
inline constexpr std::size_t kMaxReportReplyBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxCatalogueErrorBytes = 200;
inline constexpr auto kReportTimeout = std::chrono::seconds(12);
// Stands in for a catalogue address of the user's own in the report's error text.
inline constexpr const char* kCustomCatalogueURLPlaceholder = "<custom catalogue URL>";

// The platform words of the device id and the report.
inline constexpr const char* kOsName = "linux";
inline constexpr const char* kArchName = "amd64";

// The first 32 hexadecimal digits of SHA-256 over "host|linux|amd64" (and "|" and the user's configuration
// folder when there is one); the host name trimmed and lower-cased.
std::string deviceIdFor(std::string_view hostName, std::string_view userConfigFolder);
// This machine's and user's id, computed afresh on every call.
std::string deviceId();

// The marker file's content; a missing or unreadable marker reads as all zeros.
struct Marker {
  bool sent = false;
  std::int64_t attempts = 0;
  std::int64_t at = 0;  // Unix seconds of the accepted report
};
Marker readMarker(const std::filesystem::path& path);
Status writeMarker(const std::filesystem::path& path, const Marker& marker);

// What one catalogue scan reports.
struct ScanFacts {
  std::chrono::system_clock::time_point startedAt{};  // the epoch when unset
  bool priorData = false;
  std::string catalogueError;
  std::int64_t sources = 0;
  std::int64_t sourcesOk = 0;
  std::int64_t scraped = 0;
  std::int64_t tested = 0;
  std::int64_t alive = 0;
  bool publicIP = false;
  bool stopped = false;
};

// The catalogue error as reported: a catalogue address of the user's own (`configuredCatalogueURL`, when
// it is not `builtinCatalogueURL`) replaced by a placeholder, since it may hold a token; trimmed and cut
// to 200 bytes without splitting a character.
std::string reportedCatalogueError(std::string_view text, std::string_view configuredCatalogueURL,
                                   std::string_view builtinCatalogueURL);

// The report's 14 members in their fixed order.
Json reportPayload(const std::string& deviceId, std::int64_t attempt, const ScanFacts& facts,
                   std::chrono::system_clock::time_point now);

// The base joined to the path with exactly one "/".
std::string joinServiceURL(std::string_view base, std::string_view path);

// Sends one report; true when the service accepted it.
using ReportSender =
    std::function<bool(const ContextPtr& ctx, const std::string& url, const std::string& body)>;

struct ReporterOptions {
  std::string baseURL = kDefaultReportBaseURL;
  std::filesystem::path markerPath;  // default: first_scan.json in the configuration folder
  net::Resolver resolver;            // default: the system resolver
  ReportSender send;                 // default: an HTTPS POST (`postReport`)
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
  std::function<std::string()> deviceId;                       // default: `deviceId()`
};

// The HTTPS POST of a report: at most four redirects, each to https only, every connection held to the
// public-address rule; accepted on a 2xx reply whose JSON says "ok": true.
bool postReport(const ContextPtr& ctx, const std::string& url, const std::string& body);

class FirstScanReporter {
 public:
  explicit FirstScanReporter(ReporterOptions options = {});
  FirstScanReporter(const FirstScanReporter&) = delete;
  FirstScanReporter& operator=(const FirstScanReporter&) = delete;
  // Cancels a report in flight and waits for its task.
  ~FirstScanReporter();

  // Counts an attempt in the marker and sends the report on a task of its own; returns at once (after
  // the marker's small write). Does nothing once a report was accepted or three were started.
  void report(const ScanFacts& facts);

  // Waits until no report is in flight, or `timeout` passes; true when none is.
  bool waitIdle(Clock::duration timeout);
  // Cancels a report in flight.
  void cancel();

 private:
  void send(std::string url, std::string body);
  std::filesystem::path markerPath() const;

  ReporterOptions options_;
  ContextPtr life_;
  std::mutex markerMu_;  // serialises every marker read and write, and the counts below
  // Kept in memory as well, so a marker that cannot be written still limits this process.
  std::int64_t startedHere_ = 0;
  bool acceptedHere_ = false;
  TaskGroup tasks_;  // declared last: joined before the rest goes
};

}  // namespace qrl::update

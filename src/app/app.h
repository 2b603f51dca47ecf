// The one application object: its state under one lock, the event bus towards the page, and the
// registry of methods the page may call by name.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.h"
#include "base/error.h"
#include "base/json_doc.h"
#include "base/task_group.h"
#include "base/time_format.h"
#include "catalog/artifact.h"
#include "endpoint/controller.h"
#include "export/export_filter.h"
#include "geo/geo_db.h"
#include "net/resolver.h"
#include "prober/result.h"
#include "prober/tester.h"
#include "scan/scan_config.h"
#include "scrape/proxy.h"
#include "store/history_store.h"
#include "store/proxy_pool.h"

namespace qrl::app {

inline constexpr const char* kAppVersion = "0.1.14";

// The catalogue address: the settings' one when set, else the maker's service.
std::string artifactURL();

// A bound method: takes the call's JSON argument list, returns its JSON result or an error whose text
// fails the page's call.
using Method = std::function<Expected<Json>(const Json& args)>;

// Where the catalogue comes from; tests put their own loader here.
using CatalogueLoader = std::function<Expected<catalog::Artifact>(const ContextPtr& ctx)>;

// Adjusts each scan's tester before it runs; tests point the tester's services at their own servers.
using TesterTuner = std::function<void(prober::Tester& tester)>;

struct AppOptions {
  CatalogueLoader loadCatalogue;  // default: the settings' catalogue address, else the built-in one
  net::Resolver resolver;         // for the public-address rule and targets; default: the system resolver
  TesterTuner tuneTester;         // default: none
};

// One scan's token and generation; the scan is current while its generation is the latest.
struct ScanHandle {
  ContextPtr token;
  std::uint64_t generation = 0;
};

// What a full scan did, for the first-scan report.
struct ScanSummary {
  WallTime startedAt{};
  bool hadHistory = false;  // a check history file existed before the scan
  std::string catalogueError;
  std::int64_t sourcesTried = 0;
  std::int64_t sourcesYielded = 0;
  std::int64_t proxiesFound = 0;  // handed to testing
  std::int64_t tested = 0;
  std::int64_t alive = 0;
  bool publicIPKnown = false;
  bool cancelled = false;
};

// What the testing phase of a scan counted.
struct TestPhaseStats {
  std::int64_t tested = 0;
  std::int64_t alive = 0;
  bool publicIPKnown = false;
};

class App {
 public:
  App();
  explicit App(AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Cancels the running scan and waits for every background task to end.
  ~App();

  // Called once by the shell when the window exists.
  void startup(ShellContext ctx);
  // The shell's context, or a detached shell and a never-cancelled context before start-up.
  ShellContext ctxSnapshot() const;
  // Sends an event to the page; dropped before start-up. Never called with `mu_` held.
  void emit(const std::string& name, const Json& payload) const;

  // Runs a bound method. An unknown name is an error, never a crash; so is an exception escaping it.
  Expected<Json> call(std::string_view method, const Json& args) const;
  std::vector<std::string> methodNames() const;

  // The cached catalogue, loading it when there is none (or always, with `force`). A failed load keeps
  // what was cached.
  Expected<std::shared_ptr<const catalog::Artifact>> loadArtifact(bool force, const ContextPtr& ctx);
  std::shared_ptr<const catalog::Artifact> cachedArtifact() const;
  void clearArtifact();
  // The source table rows, from the cached catalogue (never loading) and sources.json.
  Json sourcesView() const;
  // The geolocation handle for one batch of tests: the built-in country database plus whichever extended
  // databases are usable now; none when even the built-in one cannot be opened. The batch closes it.
  geo::DB openGeo() const;

  // The check history and the known-proxy pool, made on first use.
  store::HistoryStore& hist();
  store::ProxyPool& pool();

  // Scans. Starting one supersedes the running one; each runs on a task of its own and reports to the
  // page only through events.
  void startScan(scan::ScanConfig config);
  void testList(const std::string& text, scan::ScanConfig config);
  void stopScan();
  void pauseScan();
  void resumeScan();

  // Cancels the previous scan, clears the pause flag and opens the next generation.
  ScanHandle newScanContext();
  bool isCurrentScan(std::uint64_t generation) const;
  // "scan:done" for a scan that is still current.
  void emitDone(std::uint64_t generation) const;
  bool isPaused() const;
  // True at once when not paused; otherwise polls the flag until it clears (true) or `token` ends (false).
  bool waitWhilePaused(const ContextPtr& token) const;
  bool scanActive() const;
  // The current scan's results in arrival order.
  std::vector<prober::Result> scanResults() const;
  // Waits until no background task runs, `ctx` ends or `timeout` passes.
  bool waitTasksIdle(const ContextPtr& ctx, Clock::duration timeout);

  // A full scan: catalogue, every effective source, then testing.
  void runScan(const ScanHandle& scan, const scan::ScanConfig& config);
  // The testing phase of every scan: tests the proxies and streams each result to the page.
  TestPhaseStats testAndStream(const ScanHandle& scan, const std::vector<scrape::Proxy>& proxies,
                               const scan::ScanConfig& config);

  // The current scan's results that pass `filter`, in arrival order.
  std::vector<prober::Result> snapshot(const exporting::ExportFilter& filter) const;

  // The summary of the last full scan, as handed to the first-scan report.
  std::optional<ScanSummary> lastScanSummary() const;

  // The local rotating endpoint and the working pool it draws from.
  endpoint::EndpointController& endpointControl() { return *endpoint_; }
  // The alive results with their tested protocol, at most `limit` (0: all), in result order.
  std::vector<scrape::Proxy> workingPoolForEndpoint(std::size_t limit) const;

 private:
  void registerMethod(std::string name, Method method);
  void registerSettingsMethods();
  void registerSourceMethods();
  void registerGeoMethods();
  void registerStoreMethods();
  void registerTestMethods();
  void registerScanMethods();
  void registerExportMethods();
  void registerEndpointMethods();
  // Takes the running scan's cancel function (under the lock) and calls it (outside).
  void cancelCurrentScan();
  // Where a full scan hands its summary to the first-scan report.
  void reportFirstScan(const ScanSummary& summary);

  CatalogueLoader loadCatalogue_;
  net::Resolver resolver_;
  // sources.json changes are read-modify-write; one at a time so overlapping calls lose nothing.
  std::mutex sourcesFileMu_;

  // The registry is filled in the constructor and read-only afterwards, so calls read it without a lock.
  std::map<std::string, Method, std::less<>> methods_;

  mutable std::mutex mu_;  // guards every field below; held only for the copy or update itself
  ShellContext ctx_;
  bool started_ = false;
  std::shared_ptr<const catalog::Artifact> art_;
  std::shared_ptr<store::HistoryStore> history_;
  std::shared_ptr<store::ProxyPool> proxydb_;
  std::uint64_t scanGen_ = 0;
  std::function<void()> scanCancel_;  // cancels the scan opened last, until Stop takes it
  bool paused_ = false;
  bool scanActive_ = false;
  std::vector<prober::Result> results_;  // the current scan's, in arrival order
  std::optional<ScanSummary> lastSummary_;

  // Made in the constructor, never replaced. Its pool follows `results_`: every change of the results
  // is passed on while `mu_` is held, so the pool never lags behind or reorders them.
  std::unique_ptr<endpoint::EndpointController> endpoint_;

  TesterTuner tuneTester_;
  TaskGroup tasks_;  // declared last: destroyed (joined) before everything the tasks use
};

}  // namespace qrl::app

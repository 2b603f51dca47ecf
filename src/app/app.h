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

#include "antidetect/controller.h"
#include "antidetect/local_api.h"
#include "app/catalogue_cache.h"
#include "app/shell.h"
#include "automation/controller.h"
#include "base/error.h"
#include "base/json_doc.h"
#include "base/task_group.h"
#include "base/time_format.h"
#include "catalog/artifact.h"
#include "endpoint/controller.h"
#include "export/export_filter.h"
#include "geo/download.h"
#include "geo/geo_db.h"
#include "net/resolver.h"
#include "prober/result.h"
#include "prober/tester.h"
#include "scan/scan_config.h"
#include "scan/scan_controller.h"
#include "scrape/proxy.h"
#include "store/history_store.h"
#include "store/proxy_pool.h"
#include "update/first_scan.h"
#include "update/update_check.h"

namespace qrl::app {

inline constexpr const char* kAppVersion = update::kAppVersion;

// How long the process waits for its background work to end once the window is gone.
inline constexpr auto kShutdownGrace = std::chrono::seconds(4);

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
  // The extended geolocation download; tests point it at a loopback stand-in of the service.
  geo::DownloadOptions geoDownload;
  // Where the antidetect browsers' local services are; tests point them at loopback stand-ins.
  antidetect::LocalServices antidetect;
  // The first-scan report; tests point it at their own sender. Its resolver defaults to `resolver`.
  update::ReporterOptions firstScanReport;
};

class App {
 public:
  App();
  explicit App(AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Cancels the running scan and waits for every background task to end.
  ~App() = default;

  // Called once by the shell when the window exists.
  void startup(ShellContext ctx);
  // The shell's context, or a detached shell and a never-cancelled context before start-up.
  ShellContext ctxSnapshot() const;
  // Sends an event to the page; dropped before start-up. Never called with `mu_` held.
  void emit(const std::string& name, const Json& payload) const;

  // Runs a bound method. An unknown name is an error, never a crash; so is an exception escaping it.
  Expected<Json> call(std::string_view method, const Json& args) const;
  std::vector<std::string> methodNames() const;

  // The cached catalogue, loading it when there is none, when it is the kept copy, or always with `force`.
  // A load that succeeds replaces the kept copy on disk; one that fails (not cancelled) falls back to
  // the kept copy, and only without one is the load's error returned.
  Expected<CatalogueInUse> loadArtifact(bool force, const ContextPtr& ctx);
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

  // Scans, run by the scan controller; these complete the configuration from the saved settings first.
  void startScan(scan::ScanConfig config);
  void testList(const std::string& text, scan::ScanConfig config);
  scan::ScanController& scans() { return scans_; }
  const scan::ScanController& scans() const { return scans_; }

  // Shortcuts to the scan controller's state.
  bool isPaused() const { return scans_.isPaused(); }
  bool scanActive() const { return scans_.active(); }
  std::vector<prober::Result> scanResults() const { return scans_.results(); }
  std::optional<scan::ScanSummary> lastScanSummary() const { return scans_.lastSummary(); }
  // Waits until no scan task runs, `ctx` ends or `timeout` passes.
  bool waitTasksIdle(const ContextPtr& ctx, Clock::duration timeout) { return scans_.waitIdle(ctx, timeout); }

  // Ends the application's background work for the process's end: cancels it, waits at most `timeout`
  // for it, and writes both stores. False when some task did not end in time; the caller should then
  // end the process without waiting for it.
  bool shutdown(Clock::duration timeout);

  // The current scan's results that pass `filter`, in arrival order.
  std::vector<prober::Result> snapshot(const exporting::ExportFilter& filter) const;

  // The local rotating endpoint and the working pool it draws from.
  endpoint::EndpointController& endpointControl() { return *endpoint_; }
  // The alive results with their tested protocol, at most `limit` (0: all), in result order.
  std::vector<scrape::Proxy> workingPoolForEndpoint(std::size_t limit) const;

  // Scheduled refresh and delivery of the working pool.
  automation::AutomationController& automationControl() { return *automation_; }

 private:
  void registerMethod(std::string name, Method method);
  void registerSettingsMethods();
  void registerSourceMethods();
  void registerGeoMethods();
  void registerStoreMethods();
  // Test builds only (QRL_TEST_HOOKS): the Debug* methods of black-box tests.
  void registerTestMethods();
  void registerScanMethods();
  void registerExportMethods();
  // The catalogue and scraping steps of a full scan.
  Expected<scan::Candidates> collectCandidates(const scan::ScanHandle& scan, const scan::ScanConfig& config,
                                               const scan::ScanEventSink& emit);
  scan::ScanServices scanServices();
  void registerEndpointMethods();
  void registerAntidetectMethods();
  void makeAntidetect(antidetect::LocalServices local);
  void registerUpdateMethods();
  // The update check with the manifest address from the settings file; "update:status" on success.
  update::CheckUpdateResult checkForUpdate();
  // Hands a finished full scan to the first-scan report; returns at once.
  void reportFirstScan(const scan::ScanSummary& summary);
  void registerAutomationMethods();
  automation::AutomationServices automationServices();

  CatalogueLoader loadCatalogue_;
  net::Resolver resolver_;
  // sources.json changes are read-modify-write; one at a time so overlapping calls lose nothing.
  std::mutex sourcesFileMu_;

  // The registry is filled in the constructor and read-only afterwards, so calls read it without a lock.
  std::map<std::string, Method, std::less<>> methods_;

  mutable std::mutex mu_;  // guards every field below; held only for the copy or update itself
  ShellContext ctx_;
  bool started_ = false;
  CatalogueInUse art_;
  std::shared_ptr<store::HistoryStore> history_;
  std::shared_ptr<store::ProxyPool> proxydb_;

  // Made in the constructor, never replaced. Its pool follows the scan controller's results: the
  // controller passes every change on one at a time, in order, so the pool never lags or reorders.
  std::unique_ptr<endpoint::EndpointController> endpoint_;
  // Made in the constructor, never replaced; keeps no state between calls.
  std::unique_ptr<antidetect::AntidetectController> antidetect_;

  TesterTuner tuneTester_;
  geo::DownloadOptions geoDownload_;
  // Made in the constructor, never replaced; outlives the scans that report to it.
  std::unique_ptr<update::FirstScanReporter> reporter_;
  // Declared last: destroyed (its tasks joined) before everything the scans use.
  scan::ScanController scans_;
  // Its cycles use the scans, the stores and the endpoint's pool: made after them, gone before them.
  std::unique_ptr<automation::AutomationController> automation_;
};

}  // namespace qrl::app

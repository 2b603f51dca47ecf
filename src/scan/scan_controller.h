// The scan engine: starts, supersedes, pauses and stops scans, runs each scan's testing phase, and keeps
// the current scan's results. It has its own lock and state; the application object owns one and wires
// it to the page's events, the catalogue, the geolocation database and the two stores.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_doc.h"
#include "base/task_group.h"
#include "base/time_format.h"
#include "geo/geo_db.h"
#include "prober/result.h"
#include "prober/tester.h"
#include "scan/scan_config.h"
#include "scrape/proxy.h"
#include "store/history_store.h"
#include "store/proxy_pool.h"

namespace qrl::scan {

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

// What the catalogue and scraping steps of a full scan handed to testing.
struct Candidates {
  std::vector<scrape::Proxy> proxies;  // de-duplicated, cut to the limit
  std::int64_t sourcesYielded = 0;
  std::int64_t sourcesFailed = 0;
  // Why the service's catalogue could not be loaded when the scan ran from a kept copy instead.
  std::string catalogueError;
};

// A change of the current scan's results. Observers see every change once, in the order the changes
// were made: a reset when a scan's testing phase begins (the results are then empty), then one
// append per result.
struct ResultsChange {
  enum class Kind { kReset, kAppended };
  Kind kind = Kind::kReset;
  const prober::Result* appended = nullptr;  // kAppended only; valid during the call
};
using ResultsObserver = std::function<void(const ResultsChange& change)>;

// Sends one event to the page.
using EventSink = std::function<void(const std::string& name, const Json& payload)>;
// Sends one event of a scan, and only while that scan is current.
using ScanEventSink = std::function<void(const std::string& name, const Json& payload)>;

struct ScanServices {
  EventSink emit;
  // The context scans derive their tokens from (the window's, or a background one before start-up).
  std::function<ContextPtr()> parentContext;
  // The catalogue and scraping steps of a full scan; the error is the catalogue loader's.
  std::function<Expected<Candidates>(const ScanHandle& scan, const ScanConfig& config,
                                     const ScanEventSink& emit)>
      collect;
  // The geolocation handle of one testing phase; closed when the phase ends.
  std::function<geo::DB()> openGeo;
  std::function<store::HistoryStore&()> history;
  std::function<store::ProxyPool&()> pool;
  std::function<void(prober::Tester& tester)> tuneTester;  // optional
  // Told about every full scan that ran, after its "scan:done"; must return at once (optional).
  std::function<void(const ScanSummary& summary)> fullScanEnded;
};

class ScanController {
 public:
  explicit ScanController(ScanServices services);
  ScanController(const ScanController&) = delete;
  ScanController& operator=(const ScanController&) = delete;
  // Cancels the running scan and waits for every scan task to end.
  ~ScanController();

  // Starts a scan on a task of its own, superseding the running one. `config` is already completed.
  // A scan always ends with "scan:done" while it is current, also when its task cannot start.
  void startFull(ScanConfig config);
  void startList(std::vector<scrape::Proxy> proxies, ScanConfig config);
  void stop();
  void pause();
  void resume();

  bool isPaused() const;
  // True at once when not paused; otherwise polls the flag until it clears (true) or `token` ends (false).
  bool waitWhilePaused(const ContextPtr& token) const;
  bool active() const;
  // True from a scan's start until its "scan:done", scraping included.
  bool busy() const;
  std::uint64_t generation() const;
  // Makes `results` the current results, as one change seen by the observers (a reset, then one append
  // each), when no scan was opened since `generation` and none is running; false when it left them.
  bool replaceResults(std::uint64_t generation, const std::vector<prober::Result>& results);
  // The current scan's results in arrival order.
  std::vector<prober::Result> results() const;
  std::vector<prober::Result> results(const std::function<bool(const prober::Result&)>& keep) const;
  std::optional<ScanSummary> lastSummary() const;

  // Adds an observer of result changes. Observers run on scan tasks, one change at a time, with no lock
  // of the controller's state held; they must not start, stop or pause scans.
  void observeResults(ResultsObserver observer);

  // Waits until no scan task runs, `ctx` ends or `timeout` passes; true when none runs.
  bool waitIdle(const ContextPtr& ctx, Clock::duration timeout);
  // Cancels the running scan and waits at most `timeout` for the scan tasks to end; true when they did.
  bool shutdown(Clock::duration timeout);

 private:
  ScanHandle open();
  void cancelRunning();
  void spawnScan(const ScanHandle& scan, std::function<void()> body);
  void runFull(const ScanHandle& scan, const ScanConfig& config);
  TestPhaseStats testAndStream(const ScanHandle& scan, const std::vector<scrape::Proxy>& proxies,
                               const ScanConfig& config);
  bool isCurrentLocked(std::uint64_t generation) const { return generation == generation_; }
  // The check and the emit in one ordered step: an event of a superseded scan never follows an event
  // of the scan that superseded it.
  void emitFor(std::uint64_t generation, const std::string& name, const Json& payload);
  void emitDone(std::uint64_t generation);
  void notifyLocked(const ResultsChange& change);

  ScanServices services_;

  // Taken before `mu_` and never while it is held. Every scan event, every change of the results and
  // the opening of a new generation pass through it one at a time, so the page and the observers see
  // them in the order they happened. The event sink and observers run under it: they must not call back
  // into the controller.
  std::mutex orderMu_;

  mutable std::mutex mu_;  // guards the fields below; held only for the copy or update itself
  std::uint64_t generation_ = 0;
  std::uint64_t doneGeneration_ = 0;     // the last generation that sent "scan:done"
  std::function<void()> cancelCurrent_;  // cancels the scan opened last, until stop takes it
  bool paused_ = false;
  bool active_ = false;
  std::vector<prober::Result> results_;  // the current scan's, in arrival order
  std::optional<ScanSummary> lastSummary_;
  std::vector<ResultsObserver> observers_;

  TaskGroup tasks_;  // declared last: destroyed (joined) before everything the tasks use
};

}  // namespace qrl::scan

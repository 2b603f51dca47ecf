#include "scan/scan_controller.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "config/storage.h"
#include "prober/batch.h"
#include "scan/confidence.h"

namespace qrl::scan {
namespace {

constexpr auto kPausePoll = std::chrono::milliseconds(75);

constexpr const char* kPublicIPWarning =
    "could not determine this machine's public IP \xe2\x80\x94 anonymity verdicts may be unreliable";

Json resultWithHistory(const prober::Result& result, const store::HistoryEntry& entry,
                       std::int64_t confidence) {
  Json payload = prober::toJson(result);
  payload["history"] = store::toJson(entry);
  payload["confidence"] = confidence;
  return payload;
}

}  // namespace

ScanController::ScanController(ScanServices services) : services_(std::move(services)) {}

ScanController::~ScanController() {
  cancelRunning();
  // `tasks_` joins the winding-down tasks as the first member to go.
}

void ScanController::observeResults(ResultsObserver observer) {
  const std::lock_guard<std::mutex> lock(mu_);
  observers_.push_back(std::move(observer));
}

void ScanController::notifyLocked(const ResultsChange& change) {
  std::vector<ResultsObserver> observers;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    observers = observers_;
  }
  for (const auto& observer : observers)
    observer(change);
}

void ScanController::cancelRunning() {
  std::function<void()> cancel;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    cancel = std::exchange(cancelCurrent_, nullptr);
  }
  // The cancel cascade (transfers woken, resolvers stopped) runs with no lock held.
  if (cancel) cancel();
}

ScanHandle ScanController::open() {
  const ContextPtr parent = services_.parentContext ? services_.parentContext() : nullptr;
  ContextPtr token = Context::withCancel(parent ? parent : Context::background());
  std::function<void()> previous;
  ScanHandle handle;
  {
    // Under the order lock, so that an event of the scan superseded here either went out before this
    // point or never goes out.
    const std::lock_guard<std::mutex> order(orderMu_);
    const std::lock_guard<std::mutex> lock(mu_);
    previous = std::exchange(cancelCurrent_, [weak = std::weak_ptr<Context>(token)] {
      if (auto ctx = weak.lock()) ctx->cancel();
    });
    paused_ = false;
    handle = {std::move(token), ++generation_};
  }
  if (previous) previous();
  return handle;
}

void ScanController::emitFor(std::uint64_t generation, const std::string& name, const Json& payload) {
  const std::lock_guard<std::mutex> order(orderMu_);
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (!isCurrentLocked(generation)) return;
  }
  services_.emit(name, payload);
}

void ScanController::emitDone(std::uint64_t generation) {
  const std::lock_guard<std::mutex> order(orderMu_);
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (!isCurrentLocked(generation) || doneGeneration_ == generation) return;
    doneGeneration_ = generation;
    active_ = false;
  }
  services_.emit("scan:done", true);
}

void ScanController::spawnScan(const ScanHandle& scan, std::function<void()> body) {
  // Whatever ends the task early (no thread for it, an exception out of its body), the page still
  // learns that the scan is over; a scan that already said so says nothing more.
  const bool started = tasks_.spawn([this, scan, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      emitDone(scan.generation);
      throw;
    }
  });
  if (!started) emitDone(scan.generation);
}

void ScanController::startFull(ScanConfig config) {
  const ScanHandle scan = open();
  spawnScan(scan, [this, scan, config = std::move(config)] { runFull(scan, config); });
}

void ScanController::startList(std::vector<scrape::Proxy> proxies, ScanConfig config) {
  const ScanHandle scan = open();
  spawnScan(scan, [this, scan, config = std::move(config), proxies = std::move(proxies)] {
    testAndStream(scan, proxies, config);
  });
}

void ScanController::stop() {
  cancelRunning();
  {
    const std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  services_.emit("scan:paused", false);
}

void ScanController::pause() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
  }
  services_.emit("scan:paused", true);
}

void ScanController::resume() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  services_.emit("scan:paused", false);
}

bool ScanController::isPaused() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return paused_;
}

bool ScanController::waitWhilePaused(const ContextPtr& token) const {
  while (isPaused()) {
    if (!token->sleepFor(kPausePoll)) return false;
  }
  return true;
}

bool ScanController::active() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

bool ScanController::busy() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return active_ || (generation_ != 0 && doneGeneration_ != generation_);
}

bool ScanController::replaceResults(std::uint64_t generation, const std::vector<prober::Result>& results) {
  const std::lock_guard<std::mutex> order(orderMu_);
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (generation_ != generation || active_ || (generation_ != 0 && doneGeneration_ != generation_))
      return false;
    results_ = results;
  }
  notifyLocked({ResultsChange::Kind::kReset, nullptr});
  for (const prober::Result& result : results)
    notifyLocked({ResultsChange::Kind::kAppended, &result});
  return true;
}

std::uint64_t ScanController::generation() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

std::vector<prober::Result> ScanController::results() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return results_;
}

std::vector<prober::Result> ScanController::results(
    const std::function<bool(const prober::Result&)>& keep) const {
  std::vector<prober::Result> matching;
  const std::lock_guard<std::mutex> lock(mu_);
  for (const auto& r : results_)
    if (keep(r)) matching.push_back(r);
  return matching;
}

std::optional<ScanSummary> ScanController::lastSummary() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return lastSummary_;
}

bool ScanController::waitIdle(const ContextPtr& ctx, Clock::duration timeout) {
  return tasks_.waitIdle(ctx, timeout);
}

bool ScanController::shutdown(Clock::duration timeout) {
  cancelRunning();
  return tasks_.waitIdle(Context::background(), timeout);
}

void ScanController::runFull(const ScanHandle& scan, const ScanConfig& config) {
  if (scan.token->done()) {
    emitDone(scan.generation);
    return;
  }
  ScanSummary summary;
  summary.startedAt = wallNow();
  std::error_code ec;
  summary.hadHistory = std::filesystem::exists(config::configDir() / "history.json", ec);

  const ScanEventSink emit = [this, generation = scan.generation](const std::string& name,
                                                                  const Json& payload) {
    emitFor(generation, name, payload);
  };
  auto candidates = services_.collect(scan, config, emit);
  if (!candidates) {
    summary.catalogueError = candidates.error().message();
    summary.cancelled = scan.token->done();
    {
      const std::lock_guard<std::mutex> lock(mu_);
      lastSummary_ = summary;
    }
    emitFor(scan.generation, "scan:error", summary.catalogueError);
    emitDone(scan.generation);
    if (services_.fullScanEnded) services_.fullScanEnded(summary);
    return;
  }
  const TestPhaseStats tested = testAndStream(scan, candidates->proxies, config);

  summary.catalogueError = candidates->catalogueError;
  summary.sourcesTried = candidates->sourcesYielded + candidates->sourcesFailed;
  summary.sourcesYielded = candidates->sourcesYielded;
  summary.proxiesFound = static_cast<std::int64_t>(candidates->proxies.size());
  summary.tested = tested.tested;
  summary.alive = tested.alive;
  summary.publicIPKnown = tested.publicIPKnown;
  summary.cancelled = scan.token->done();
  {
    const std::lock_guard<std::mutex> lock(mu_);
    lastSummary_ = summary;
  }
  if (services_.fullScanEnded) services_.fullScanEnded(summary);
}

TestPhaseStats ScanController::testAndStream(const ScanHandle& scan,
                                             const std::vector<scrape::Proxy>& proxies,
                                             const ScanConfig& config) {
  TestPhaseStats stats;
  if (scan.token->done()) {
    emitDone(scan.generation);
    return stats;
  }
  emitFor(scan.generation, "scan:found", proxies.size());

  geo::DB geo = services_.openGeo ? services_.openGeo() : geo::DB();
  prober::GeoLookup lookup;
  if (geo) {
    lookup = [&geo](const std::string& host) {
      geo::Location where = geo.Lookup(host);
      return std::array<std::string, 5>{std::move(where.Country), std::move(where.ASN), std::move(where.Org),
                                        std::move(where.City), std::move(where.Region)};
    };
  }
  prober::Tester tester = newTester(std::move(lookup), config);
  tester.TargetURL = config.TargetURL;
  tester.TargetKeyword = config.TargetKeyword;
  tester.Targets = config.Targets;
  if (services_.tuneTester) services_.tuneTester(tester);

  if (Status found = tester.DiscoverPublicIP(scan.token); !found) {
    emitFor(scan.generation, "scan:warn", kPublicIPWarning);
  } else {
    stats.publicIPKnown = true;
  }

  {
    const std::lock_guard<std::mutex> order(orderMu_);
    bool current = false;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      current = isCurrentLocked(scan.generation);
      if (current) {
        active_ = true;
        results_.clear();
      }
    }
    if (current) notifyLocked({ResultsChange::Kind::kReset, nullptr});
  }
  store::HistoryStore& history = services_.history();
  store::ProxyPool& known = services_.pool();

  // More workers than the open-file limit allows would fail their connections and report live proxies
  // dead; fewer workers only take longer. The stream sizes itself the same way; this says so once.
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(1, config.Concurrency));
  const std::size_t workers = prober::workersForTester(tester, wanted);
  if (workers < wanted && workers < proxies.size()) {
    emitFor(scan.generation, "scan:warn",
            formatf("too few open files allowed: testing %d proxies at a time instead of %d",
                    {static_cast<std::int64_t>(workers), static_cast<std::int64_t>(wanted)}));
  }

  {
    prober::TestStream stream(tester, scan.token, proxies, static_cast<int>(workers));
    while (auto result = stream.next()) {
      // A result taken after a stop (or while stopping a pause) is dropped: neither recorded nor shown.
      if (scan.token->done()) break;
      if (isPaused() && !waitWhilePaused(scan.token)) break;
      // Kept, recorded and shown in one ordered step, so a newer scan's reset never lands between.
      const std::lock_guard<std::mutex> order(orderMu_);
      {
        const std::lock_guard<std::mutex> lock(mu_);
        if (!isCurrentLocked(scan.generation)) break;
        results_.push_back(*result);
      }
      notifyLocked({ResultsChange::Kind::kAppended, &*result});
      const store::HistoryEntry entry = history.record(*result);
      known.record(*result);
      const std::int64_t confidence = confidenceScore(entry, *result);
      services_.emit("scan:result", resultWithHistory(*result, entry, confidence));
      ++stats.tested;
      if (result->Alive) ++stats.alive;
    }
    // Leaving the block cancels the tests still running and waits for them.
  }

  // Both files are rewritten even when the scan was stopped or superseded, so its records are kept; a
  // failed write leaves the stores current for the next flush.
  (void)history.flush();
  (void)known.flush();
  emitDone(scan.generation);
  (void)geo.Close();
  return stats;
}

}  // namespace qrl::scan

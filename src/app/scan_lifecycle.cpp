// Starting, superseding, pausing and stopping scans, and the full scan's catalogue and scraping steps.
#include <filesystem>
#include <utility>

#include "app/app.h"
#include "app/scan_scrape.h"
#include "app/sources.h"
#include "catalog/artifact.h"
#include "config/settings.h"
#include "config/storage.h"
#include "scrape/raw_list.h"

namespace qrl::app {
namespace {

constexpr auto kPausePoll = std::chrono::milliseconds(75);

Json scanMeta(const catalog::Artifact& artifact) {
  Json meta = Json::object();
  meta["generatedAt"] = artifact.GeneratedAt;
  meta["sources"] = artifact.Sources.size();
  meta["geoipVersion"] = artifact.GeoIPDBVersion;
  meta["verified"] = artifact.VerifiedSample.size();
  meta["totalActive"] = artifact.TotalActiveProxies;
  return meta;
}

Json sampleList(const catalog::Artifact& artifact) {
  Json list = Json::array();
  for (const auto& v : artifact.VerifiedSample)
    list.push_back(catalog::toJson(v));
  return list;
}

}  // namespace

App::~App() {
  cancelCurrentScan();
  // `tasks_` joins the winding-down tasks as the first member to go.
}

void App::cancelCurrentScan() {
  std::function<void()> cancel;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    cancel = std::exchange(scanCancel_, nullptr);
  }
  if (cancel) cancel();
}

ScanHandle App::newScanContext() {
  const ContextPtr parent = ctxSnapshot().ctx;
  const std::lock_guard<std::mutex> lock(mu_);
  if (scanCancel_) scanCancel_();
  paused_ = false;
  ++scanGen_;
  ContextPtr token = Context::withCancel(parent ? parent : Context::background());
  scanCancel_ = [weak = std::weak_ptr<Context>(token)] {
    if (auto ctx = weak.lock()) ctx->cancel();
  };
  return {std::move(token), scanGen_};
}

bool App::isCurrentScan(std::uint64_t generation) const {
  const std::lock_guard<std::mutex> lock(mu_);
  return generation == scanGen_;
}

void App::emitDone(std::uint64_t generation) const {
  if (isCurrentScan(generation)) emit("scan:done", true);
}

bool App::isPaused() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return paused_;
}

bool App::waitWhilePaused(const ContextPtr& token) const {
  while (isPaused()) {
    if (!token->sleepFor(kPausePoll)) return false;
  }
  return true;
}

bool App::scanActive() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return scanActive_;
}

std::vector<prober::Result> App::scanResults() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return results_;
}

bool App::waitTasksIdle(const ContextPtr& ctx, Clock::duration timeout) {
  return tasks_.waitIdle(ctx, timeout);
}

std::optional<ScanSummary> App::lastScanSummary() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return lastSummary_;
}

void App::reportFirstScan(const ScanSummary& summary) {
  // The first-scan report reads this summary; it only keeps the latest one.
  const std::lock_guard<std::mutex> lock(mu_);
  lastSummary_ = summary;
}

void App::startScan(scan::ScanConfig config) {
  config =
      scan::gateTargets(scan::applySettingsDefaults(std::move(config), config::loadSettings(), resolver_));
  ScanHandle handle = newScanContext();
  tasks_.spawn([this, handle = std::move(handle), config = std::move(config)] { runScan(handle, config); });
}

void App::testList(const std::string& text, scan::ScanConfig config) {
  config =
      scan::gateTargets(scan::applySettingsDefaults(std::move(config), config::loadSettings(), resolver_));
  std::vector<scrape::Proxy> proxies = scrape::ParseRawListAuth(text);
  if (config.Limit > 0 && static_cast<std::int64_t>(proxies.size()) > config.Limit) {
    proxies.resize(static_cast<std::size_t>(config.Limit));
  }
  ScanHandle handle = newScanContext();
  tasks_.spawn([this, handle = std::move(handle), config = std::move(config), proxies = std::move(proxies)] {
    testAndStream(handle, proxies, config);
  });
}

void App::stopScan() {
  cancelCurrentScan();
  {
    const std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  emit("scan:paused", false);
}

void App::pauseScan() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
  }
  emit("scan:paused", true);
}

void App::resumeScan() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  emit("scan:paused", false);
}

void App::runScan(const ScanHandle& scan, const scan::ScanConfig& config) {
  if (scan.token->done()) {
    emitDone(scan.generation);
    return;
  }
  ScanSummary summary;
  summary.startedAt = wallNow();
  std::error_code ec;
  summary.hadHistory = std::filesystem::exists(config::configDir() / "history.json", ec);

  auto artifact = loadArtifact(true, scan.token);
  if (!artifact) {
    summary.catalogueError = artifact.error().message();
    summary.cancelled = scan.token->done();
    reportFirstScan(summary);
    if (isCurrentScan(scan.generation)) {
      emit("scan:error", summary.catalogueError);
      emit("scan:done", true);
    }
    return;
  }
  const catalog::Artifact& catalogue = **artifact;
  emit("scan:meta", scanMeta(catalogue));
  emit("scan:sample", sampleList(catalogue));
  const SourcesConfig sources = loadSourcesConfig();
  emit("scan:sources", sourceRows(&catalogue, sources));

  const ScrapeStats scraped = scrapeProxiesStats(scan.token, catalogue, sources, config.Limit);
  const TestPhaseStats tested = testAndStream(scan, scraped.proxies, config);

  summary.sourcesTried = scraped.yielded + scraped.failed;
  summary.sourcesYielded = scraped.yielded;
  summary.proxiesFound = static_cast<std::int64_t>(scraped.proxies.size());
  summary.tested = tested.tested;
  summary.alive = tested.alive;
  summary.publicIPKnown = tested.publicIPKnown;
  summary.cancelled = scan.token->done();
  reportFirstScan(summary);
}

}  // namespace qrl::app

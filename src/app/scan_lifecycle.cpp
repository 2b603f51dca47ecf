// The application's side of scans: completing a scan's configuration, the full scan's catalogue and
// scraping steps, and wiring the scan controller to the page, the catalogue, geolocation and the stores.
#include <algorithm>
#include <utility>

#include "app/app.h"
#include "app/scan_scrape.h"
#include "app/sources.h"
#include "catalog/artifact.h"
#include "config/settings.h"
#include "scrape/raw_list.h"

namespace qrl::app {
namespace {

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

scan::ScanServices App::scanServices() {
  scan::ScanServices services;
  services.emit = [this](const std::string& name, const Json& payload) { emit(name, payload); };
  services.parentContext = [this] { return ctxSnapshot().ctx; };
  services.collect = [this](const scan::ScanHandle& scan, const scan::ScanConfig& config,
                            const scan::ScanEventSink& sink) {
    return collectCandidates(scan, config, sink);
  };
  services.openGeo = [this] { return openGeo(); };
  services.history = [this]() -> store::HistoryStore& { return hist(); };
  services.pool = [this]() -> store::ProxyPool& { return pool(); };
  services.tuneTester = tuneTester_;
  services.fullScanEnded = [this](const scan::ScanSummary& summary) { reportFirstScan(summary); };
  return services;
}

void App::startScan(scan::ScanConfig config) {
  config =
      scan::gateTargets(scan::applySettingsDefaults(std::move(config), config::loadSettings(), resolver_));
  scans_.startFull(std::move(config));
}

void App::testList(const std::string& text, scan::ScanConfig config) {
  config =
      scan::gateTargets(scan::applySettingsDefaults(std::move(config), config::loadSettings(), resolver_));
  std::vector<scrape::Proxy> proxies = scrape::ParseRawListAuth(text);
  if (config.Limit > 0 && static_cast<std::int64_t>(proxies.size()) > config.Limit) {
    proxies.resize(static_cast<std::size_t>(config.Limit));
  }
  scans_.startList(std::move(proxies), std::move(config));
}

Expected<scan::Candidates> App::collectCandidates(const scan::ScanHandle& scan,
                                                  const scan::ScanConfig& config,
                                                  const scan::ScanEventSink& emitForScan) {
  auto loaded = loadArtifact(true, scan.token);
  if (!loaded) return loaded.error();
  const catalog::Artifact& catalogue = *loaded->artifact;
  Json meta = scanMeta(catalogue);
  noteKeptCopy(meta, *loaded);
  emitForScan("scan:meta", meta);
  emitForScan("scan:sample", sampleList(catalogue));
  const SourcesConfig sources = loadSourcesConfig();
  emitForScan("scan:sources", sourceRows(&catalogue, sources));

  ScrapeStats scraped = scrapeProxiesStats(scan.token, catalogue, sources, config.Limit);
  // The first-scan report tells an outage that the kept copy covered from a load that worked.
  return scan::Candidates{std::move(scraped.proxies), scraped.yielded, scraped.failed, loaded->loadError};
}

bool App::shutdown(Clock::duration timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  const auto left = [&until] {
    return std::max<Clock::duration>(Clock::duration::zero(), until - Clock::now());
  };
  reporter_->cancel();
  const bool automationEnded = automation_->shutdown(timeout);
  const bool ended = scans_.shutdown(left()) && automationEnded;
  const bool reported = reporter_->waitIdle(left());
  // Whatever the scans still hold in memory reaches the files before the process goes.
  std::shared_ptr<store::HistoryStore> history;
  std::shared_ptr<store::ProxyPool> known;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    history = history_;
    known = proxydb_;
  }
  if (history) (void)history->flush();
  if (known) (void)known->flush();
  return ended && reported;
}

}  // namespace qrl::app

// One catalogue build: the curated sources scraped with the program's own fetching and extraction,
// the distinct candidates tested with its own tester, located, every check kept in the store, the
// figures computed and the catalogue published when it is plausible. Each stage stands alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "catalog/artifact.h"
#include "prober/tester.h"
#include "scrape/proxy.h"
#include "service/published.h"
#include "service/routes.h"
#include "service/settings.h"
#include "service/store.h"

namespace qrl::service {

struct ScrapedSources {
  std::vector<SourceOutcome> outcomes;    // one per source, in list order
  std::vector<scrape::Proxy> candidates;  // distinct by address
};

// Fetches up to `fetchers` sources at once. Every connection is held to the public-address rule.
ScrapedSources scrapeSources(const ContextPtr& ctx, const std::vector<catalog::Source>& sources,
                             std::size_t fetchers);

// Distinct addresses in first-seen order. Where the lists disagree on an address's protocol it is
// tested for every protocol.
std::vector<scrape::Proxy> distinctCandidates(const std::vector<std::vector<scrape::Proxy>>& perSource);

// The service's tester: its settings, the built-in country database for locations.
prober::Tester serviceTester(const ServiceSettings& settings, prober::GeoLookup geo);

ProxyCheck checkOf(const prober::Result& result, std::int64_t checkedAt);

struct BuildOptions {
  std::filesystem::path publicFolder;  // where the catalogue is published
  std::filesystem::path sourcesFile;
  ServiceSettings settings;
  // Tests point the tester's services at their own servers.
  std::function<void(prober::Tester&)> tuneTester;
  std::function<std::int64_t()> now;  // Unix seconds; the wall clock when unset
};

struct BuildSummary {
  bool published = false;
  std::string outcome;  // "published", or why the last catalogue was kept
  std::int64_t sources = 0;
  std::int64_t sourcesFetched = 0;
  std::int64_t candidates = 0;
  std::int64_t alive = 0;
  double seconds = 0;
};

// The built-in country database's build date ("YYYY-MM-DD"), the catalogue's geoip_db_version.
std::string bundledGeoVersion();

// The file whose lock a build holds: beside the public folder.
std::filesystem::path buildLockFile(const BuildOptions& options);

// Runs one build. Only one build of a data folder runs at a time, across processes; another one ends at
// once with the outcome "another build of this data folder is running". The catalogue on the shelf and on
// disk changes only when the build ends with a plausible catalogue that was published durably; a cancelled
// build publishes nothing.
BuildSummary runBuild(const ContextPtr& ctx, Store& store, CatalogueShelf& shelf, BuildStateBoard& board,
                      const BuildOptions& options);

}  // namespace qrl::service

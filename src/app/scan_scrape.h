// Collecting a scan's candidates: every effective source fetched and extracted one after another.
#pragma once

#include <cstdint>
#include <vector>

#include "app/sources.h"
#include "base/context.h"
#include "catalog/artifact.h"
#include "scrape/proxy.h"

namespace qrl::app {

struct ScrapeStats {
  std::vector<scrape::Proxy> proxies;  // de-duplicated, cut to the limit
  std::int64_t yielded = 0;            // sources fetched and extracted
  std::int64_t failed = 0;             // sources whose fetch or extraction failed
};

// Stops early once twice `limit` proxies were collected (when `limit` is above 0) or `token` ends;
// sources never reached count in neither total.
ScrapeStats scrapeProxiesStats(const ContextPtr& token, const catalog::Artifact& artifact,
                               const SourcesConfig& sources, std::int64_t limit);

}  // namespace qrl::app

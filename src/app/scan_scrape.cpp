#include "app/scan_scrape.h"

#include "scrape/fetch.h"
#include "scrape/parse_source.h"
#include "scrape/raw_list.h"

namespace qrl::app {

ScrapeStats scrapeProxiesStats(const ContextPtr& token, const catalog::Artifact& artifact,
                               const SourcesConfig& sources, std::int64_t limit) {
  ScrapeStats stats;
  const net::HttpOptions options = scrape::sourceFetchOptions();
  std::vector<scrape::Proxy> collected;
  for (const auto& source : effectiveSources(artifact, sources)) {
    if (token->done()) break;
    auto body = scrape::Fetch(token, options, source);
    if (!body) {
      ++stats.failed;
      continue;
    }
    auto found = scrape::ParseSource(*body, source);
    if (!found) {
      ++stats.failed;
      continue;
    }
    collected.insert(collected.end(), std::make_move_iterator(found->begin()),
                     std::make_move_iterator(found->end()));
    ++stats.yielded;
    // Twice the limit leaves room for duplicates without fetching every source for a small limit.
    if (limit > 0 && static_cast<std::int64_t>(collected.size()) >= 2 * limit) break;
  }
  stats.proxies = scrape::Dedup(collected);
  if (limit > 0 && static_cast<std::int64_t>(stats.proxies.size()) > limit) {
    stats.proxies.resize(static_cast<std::size_t>(limit));
  }
  return stats;
}

}  // namespace qrl::app

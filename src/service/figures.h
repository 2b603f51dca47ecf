// From one build's outcomes and the checks of the last days to the catalogue the service publishes:
// each source's figures, status and rank, the verified sample and the totals. Pure, so the figures can
// be checked against a fixture store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalog/artifact.h"
#include "service/store.h"

namespace qrl::service {

inline constexpr std::size_t kMaxVerifiedSample = 500;
inline constexpr std::int64_t kUptimeWindowSeconds = 7 * 24 * 3600;
// A source that could not be fetched this many builds in a row is "failing" rather than "unreachable".
inline constexpr std::int64_t kFailingAfterBuilds = 3;

struct BuildFigures {
  std::vector<catalog::Source> curated;               // the maker's list, in its order
  std::vector<SourceOutcome> outcomes;                // this build's
  std::vector<ProxyCheck> checks;                     // this build's
  std::map<std::string, Uptime> uptime;               // per address over the window, this build included
  std::map<std::int64_t, std::int64_t> failedInARow;  // per source id
  std::int64_t builtAt = 0;                           // Unix seconds
  std::string geoipDBVersion;
};

// Status: "active" (fetched this build, at least one live proxy), "idle" (fetched, none live),
// "unreachable" (not fetched this build), "failing" (not fetched kFailingAfterBuilds builds in a row).
// Rank 1 is the best: active sources first, then by yield, then by live count, then by id.
catalog::Artifact computeCatalogue(const BuildFigures& in);

// Whole percent of live checks, rounded half up; 0 without checks.
std::int64_t uptimePercent(const Uptime& u);

// Why a new catalogue must not replace the published one, or empty when it may: no active source, or
// fewer than half the live proxies of the last published build (`lastLive` < 0: nothing published).
std::string implausibility(const catalog::Artifact& next, std::int64_t lastLive);

}  // namespace qrl::service

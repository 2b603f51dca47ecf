#include "scan/confidence.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"

namespace qrl::scan {
namespace {

double latencyBase(std::int64_t ms) {
  if (ms <= 0) return 50;
  if (ms < 300) return 70;
  if (ms < 800) return 64;
  if (ms < 1500) return 58;
  if (ms < 3000) return 52;
  return 44;
}

double anonymityBonus(const std::string& anonymity) {
  const std::string level = toLowerUnicode(anonymity);
  if (level == "elite") return 18;
  if (level == "anonymous") return 10;
  if (level == "transparent") return -12;
  return 0;
}

// A proxy with a long clean record gains up to 25 points, one that keeps failing loses up to 25; the
// record counts fully from eight checks on.
double historyBonus(const store::HistoryEntry& entry) {
  if (entry.Checks <= 0) return 0;
  const double rate = static_cast<double>(entry.Passes) / static_cast<double>(entry.Checks);
  const double weight = static_cast<double>(std::min<std::int64_t>(entry.Checks, 8));
  return (rate * 100 - 50) * 0.5 * (0.125 * weight);
}

double speedBonus(std::int64_t kbps) {
  if (kbps <= 0) return 0;
  if (kbps >= 1000) return 8;
  if (kbps >= 300) return 4;
  if (kbps >= 100) return 1;
  return -3;
}

double targetBonus(const std::string& verdict) {
  if (verdict == "pass") return 12;
  if (verdict == "fail") return -10;
  return 0;
}

}  // namespace

std::int64_t confidenceScore(const store::HistoryEntry& entry, const prober::Result& result) {
  if (!result.Alive) return 0;
  double score = latencyBase(result.LatencyMs) + anonymityBonus(result.Anonymity) + historyBonus(entry) +
                 speedBonus(result.SpeedKBps) + targetBonus(result.Target);
  if (result.Fraud.Score > 0) score -= 0.25 * static_cast<double>(result.Fraud.Score);
  if (result.Enrich.Blacklisted) score -= 15;
  score = std::clamp(score, 1.0, 100.0);
  return static_cast<std::int64_t>(std::floor(score + 0.5));
}

}  // namespace qrl::scan

// The confidence figure of a tested proxy.
#include "scan/confidence.h"

#include <gtest/gtest.h>

namespace qrl::scan {
namespace {

TEST(ConfidenceTest, WorkedFigures) {
  struct Case {
    const char* name;
    bool alive;
    std::int64_t latency;
    const char* anonymity;
    std::int64_t checks, passes;
    std::int64_t speed;
    std::int64_t fraud;
    bool blacklisted;
    const char* target;
    std::int64_t want;
  };
  const Case cases[] = {
      {"dead scores nothing", false, 100, "elite", 8, 8, 2000, 0, false, "pass", 0},
      // 70 + 18 + (100 - 50) * 0.5 * 0.125 = 91.125
      {"first check of an elite proxy", true, 250, "elite", 1, 1, 0, 0, false, "", 91},
      // 70 + 10 - 12.5 + 8 + 12 = 87.5, rounded half up
      {"anonymous with a poor record", true, 100, "Anonymous", 8, 2, 1200, 0, false, "pass", 88},
      {"everything wrong is clamped to 1", true, 4000, "transparent", 0, 0, 0, 100, true, "fail", 1},
      {"no latency, no anonymity", true, 0, "", 0, 0, 0, 0, false, "", 50},
      {"clamped to 100", true, 10, "ELITE", 20, 20, 5000, 0, false, "pass", 100},
      // 64 + (0 - 50) * 0.5 * 0.5 - 3 for a slow link = 48.5, rounded half up
      {"never passed, slow link", true, 300, "unknown", 4, 0, 50, 0, false, "", 49},
      // 58 + 18 + 1 - 0.25 * 20 - 10 = 62
      {"fraud and failed target", true, 800, "elite", 0, 0, 100, 20, false, "fail", 62},
      // 52 + 4 - 15 = 41; at 3000 ms the base drops to 44
      {"blacklisted at 1500 ms", true, 1500, "", 0, 0, 300, 0, true, "", 41},
      {"3000 ms", true, 3000, "", 0, 0, 999, 0, false, "", 48},
  };
  for (const auto& c : cases) {
    prober::Result r;
    r.Alive = c.alive;
    r.LatencyMs = c.latency;
    r.Anonymity = c.anonymity;
    r.SpeedKBps = c.speed;
    r.Fraud.Score = c.fraud;
    r.Enrich.Blacklisted = c.blacklisted;
    r.Target = c.target;
    store::HistoryEntry entry;
    entry.Checks = c.checks;
    entry.Passes = c.passes;
    EXPECT_EQ(confidenceScore(entry, r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qrl::scan

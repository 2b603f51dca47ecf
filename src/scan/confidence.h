// How much to trust a proxy that was just tested: one figure from its latency, anonymity, record of
// past checks, throughput, fraud score, blocklist listing and target verdict.
#pragma once

#include <cstdint>

#include "prober/result.h"
#include "store/history_store.h"

namespace qrl::scan {

// 0 for a dead result, else 1 ... 100.
std::int64_t confidenceScore(const store::HistoryEntry& entry, const prober::Result& result);

}  // namespace qrl::scan

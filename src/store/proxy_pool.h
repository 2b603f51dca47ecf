// The known-proxy pool (proxies.json): every proxy tested, per address and protocol, with its last
// known state, kept across restarts for 30 days.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json_doc.h"
#include "base/time_format.h"
#include "prober/result.h"

namespace qrl::store {

inline constexpr std::size_t kMaxPoolEntries = 20000;
inline constexpr auto kPoolMaxAge = std::chrono::hours(720);

struct PoolEntry {
  std::string Host;
  std::int64_t Port = 0;
  std::string Protocol;
  std::string Country;
  std::string Anonymity;
  std::int64_t LatencyMs = 0;
  bool Alive = false;
  std::string FirstSeen;
  std::string LastSeen;  // last checked, whatever the outcome
  std::string LastAlive;
  std::string Updated;
};

Json toJson(const PoolEntry& entry);
// The address, then "|" and the working (else listed) protocol when there is one.
std::string poolKey(const prober::Result& result);

class ProxyPool {
 public:
  explicit ProxyPool(std::filesystem::path file);

  void record(const prober::Result& result);
  std::vector<PoolEntry> snapshot();
  // Alive entries first, each group most recently checked first, as results (no credentials).
  std::vector<prober::Result> results();
  // Drops entries not checked for 30 days (or with an unreadable time) and the oldest beyond the cap.
  Status flush(WallTime now = wallNow());

 private:
  void ensureLoadedLocked();
  void pruneLocked(WallTime now);

  const std::filesystem::path file_;
  std::mutex mu_;
  std::unordered_map<std::string, PoolEntry> entries_;
  bool loaded_ = false;
};

}  // namespace qrl::store

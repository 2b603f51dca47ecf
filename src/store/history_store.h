// The per-address check history (history.json): how often each proxy was checked and found alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/json_doc.h"
#include "prober/result.h"

namespace qrl::store {

inline constexpr std::size_t kMaxHistoryEntries = 20000;

struct HistoryEntry {
  std::int64_t Checks = 0;
  std::int64_t Passes = 0;
  std::string LastSeen;  // last alive check
  std::int64_t LastLatency = 0;
  std::string Updated;  // last check of any outcome
};

Json toJson(const HistoryEntry& entry);

class HistoryStore {
 public:
  explicit HistoryStore(std::filesystem::path file);

  // Counts one check of the result's address; returns the entry after the update.
  HistoryEntry record(const prober::Result& result);
  std::map<std::string, HistoryEntry> snapshot();
  // Keeps the most recently updated entries within the cap, then writes the file.
  Status flush();

 private:
  void ensureLoadedLocked();
  void pruneLocked();

  const std::filesystem::path file_;
  std::mutex mu_;
  std::unordered_map<std::string, HistoryEntry> entries_;
  bool loaded_ = false;
};

}  // namespace qrl::store

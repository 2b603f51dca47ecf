/*
 * Counts proxy checks per address in memory and saves them as a JSON document. The file is read on
 * first use by whichever public method comes first, and one mutex guards the entries. New counts
 * reach the disk only through a flush, which also trims the map to its cap.
 */
#include "store/history_store.h"

#include <algorithm>
#include <vector>

#include "base/time_format.h"
#include "config/storage.h"
#include "store/keyed_document.h"

namespace qrl::store {

Json toJson(const HistoryEntry& e) {
  Json j = Json::object();
  j["checks"] = e.Checks;
  j["passes"] = e.Passes;
  if (!e.LastSeen.empty()) j["lastSeen"] = e.LastSeen;
  if (e.LastLatency != 0) j["lastLatency"] = e.LastLatency;
  if (!e.Updated.empty()) j["updated"] = e.Updated;
  return j;
}

HistoryStore::HistoryStore(std::filesystem::path file) : file_(std::move(file)) {}

void HistoryStore::ensureLoadedLocked() {
  if (loaded_) return;
  // Set before the read, so a file that can't be read isn't tried again; the map then simply
  // starts empty.
  loaded_ = true;
  readKeyedDocument<HistoryEntry>(file_, entries_, [](JsonFieldReader& r, HistoryEntry& e) {
    r.read("checks", e.Checks);
    r.read("passes", e.Passes);
    r.read("lastSeen", e.LastSeen);
    r.read("lastLatency", e.LastLatency);
    r.read("updated", e.Updated);
    return true;
  });
}

HistoryEntry HistoryStore::record(const prober::Result& result) {
  const std::string key = result.Proxy.Addr();
  const std::string now = formatTimestamp(wallNow());
  const std::lock_guard<std::mutex> lock(mu_);
  ensureLoadedLocked();
  // An unknown address gets a zeroed entry here. A pass followed by a failure gives Checks 2 and
  // Passes 1, with LastSeen and LastLatency still from the pass.
  HistoryEntry& e = entries_[key];
  e.Checks += 1;
  if (result.Alive) {
    e.Passes += 1;
    e.LastSeen = now;
    e.LastLatency = result.LatencyMs;
  }
  e.Updated = now;
  return e;
}

std::map<std::string, HistoryEntry> HistoryStore::snapshot() {
  const std::lock_guard<std::mutex> lock(mu_);
  ensureLoadedLocked();
  return {entries_.begin(), entries_.end()};
}

void HistoryStore::pruneLocked() {
  keepNewest(entries_, kMaxHistoryEntries, [](const HistoryEntry& e) { return e.Updated; });
}

Status HistoryStore::flush() {
  std::string text;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    ensureLoadedLocked();
    pruneLocked();
    const std::map<std::string, HistoryEntry> sorted(entries_.begin(), entries_.end());
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(sorted.size());
    for (const auto& [key, e] : sorted)
      members.emplace_back(key, toJson(e));
    text = jsonDocumentOfMembers(members);
  }
  // Written after the lock is released, so slow disk work doesn't hold up record().
  return config::writeFileAtomic(file_, text, config::kDocumentMode);
}

}  // namespace qrl::store

#include "store/history_store.h"

#include <algorithm>
#include <vector>

#include "base/time_format.h"
#include "config/storage.h"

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
  loaded_ = true;
  std::unordered_map<std::string, HistoryEntry> read;
  const bool ok = config::readSortedConfig(file_, [&](const SortedJson& doc) {
    if (doc.is_null()) return true;
    if (!doc.is_object()) return false;
    bool good = true;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.value().is_null()) continue;  // a null entry is skipped
      const Json value(it.value());
      JsonFieldReader r(value);
      if (!r.isObject()) return false;
      HistoryEntry e;
      r.read("checks", e.Checks);
      r.read("passes", e.Passes);
      r.read("lastSeen", e.LastSeen);
      r.read("lastLatency", e.LastLatency);
      r.read("updated", e.Updated);
      good = good && !r.failed();
      read[it.key()] = std::move(e);
    }
    return good;
  });
  if (ok) entries_ = std::move(read);
}

HistoryEntry HistoryStore::record(const prober::Result& result) {
  const std::string key = result.Proxy.Addr();
  const std::string now = formatTimestamp(wallNow());
  const std::lock_guard<std::mutex> lock(mu_);
  ensureLoadedLocked();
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
  if (entries_.size() <= kMaxHistoryEntries) return;
  std::vector<std::pair<std::string, std::string>> order;  // (updated, key)
  order.reserve(entries_.size());
  for (const auto& [key, e] : entries_)
    order.emplace_back(e.Updated, key);
  std::sort(order.begin(), order.end());
  const std::size_t drop = entries_.size() - kMaxHistoryEntries;
  for (std::size_t i = 0; i < drop; ++i)
    entries_.erase(order[i].second);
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
  return config::writeFileAtomic(file_, text, config::kDocumentMode);
}

}  // namespace qrl::store

/*
 * Keeps the latest known state of each proxy, one entry per address and protocol, and saves it as
 * a JSON document. Check results are merged in one at a time, and the entries can be turned back
 * into results in a fixed order. The file is loaded on first use under the mutex that guards the
 * entries; a flush drops old and surplus entries from memory before it writes.
 */
#include "store/proxy_pool.h"

#include <algorithm>
#include <map>

#include "config/storage.h"
#include "store/keyed_document.h"

namespace qrl::store {
namespace {

// Builds the key in the same form as poolKey, but from a stored entry instead of a result;
// results() uses it to break ties.
std::string entryKey(const PoolEntry& e) {
  scrape::Proxy p;
  p.Host = e.Host;
  p.Port = e.Port;
  return e.Protocol.empty() ? p.Addr() : p.Addr() + "|" + e.Protocol;
}

}  // namespace

Json toJson(const PoolEntry& e) {
  Json j = Json::object();
  j["host"] = e.Host;
  j["port"] = e.Port;
  const auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("protocol", e.Protocol);
  text("country", e.Country);
  text("anonymity", e.Anonymity);
  if (e.LatencyMs != 0) j["latencyMs"] = e.LatencyMs;
  j["alive"] = e.Alive;
  text("firstSeen", e.FirstSeen);
  text("lastSeen", e.LastSeen);
  text("lastAlive", e.LastAlive);
  text("updated", e.Updated);
  return j;
}

std::string poolKey(const prober::Result& r) {
  // The result's own protocol wins over the one listed with the proxy. One address seen with
  // `http` and `socks5` thus makes two entries, with keys ending in `|http` and `|socks5`.
  const std::string& protocol = r.Protocol.empty() ? r.Proxy.Protocol : r.Protocol;
  return protocol.empty() ? r.Proxy.Addr() : r.Proxy.Addr() + "|" + protocol;
}

ProxyPool::ProxyPool(std::filesystem::path file) : file_(std::move(file)) {}

void ProxyPool::ensureLoadedLocked() {
  if (loaded_) return;
  loaded_ = true;
  readKeyedDocument<PoolEntry>(file_, entries_, [](JsonFieldReader& r, PoolEntry& e) {
    r.read("host", e.Host);
    r.read("port", e.Port);
    r.read("protocol", e.Protocol);
    r.read("country", e.Country);
    r.read("anonymity", e.Anonymity);
    r.read("latencyMs", e.LatencyMs);
    r.read("alive", e.Alive);
    r.read("firstSeen", e.FirstSeen);
    r.read("lastSeen", e.LastSeen);
    r.read("lastAlive", e.LastAlive);
    r.read("updated", e.Updated);
    return true;
  });
}

void ProxyPool::record(const prober::Result& result) {
  if (result.Proxy.Host.empty()) return;
  const std::string key = poolKey(result);
  const std::string now = formatTimestamp(wallNow());
  const std::lock_guard<std::mutex> lock(mu_);
  ensureLoadedLocked();
  auto [it, inserted] = entries_.try_emplace(key);
  PoolEntry& e = it->second;
  if (inserted) {
    e.Host = result.Proxy.Host;
    e.Port = result.Proxy.Port;
    e.FirstSeen = now;
  }
  e.Protocol = result.Protocol.empty() ? result.Proxy.Protocol : result.Protocol;
  e.Alive = result.Alive;
  e.LastSeen = now;
  e.Updated = now;
  // A failed check leaves latency, country, anonymity and LastAlive as earlier alive checks set
  // them, so an entry that isn't alive can still show a latency. An alive check with an empty
  // country or anonymity keeps the old value too.
  if (result.Alive) {
    e.LatencyMs = result.LatencyMs;
    e.LastAlive = now;
    if (!result.Country.empty()) e.Country = result.Country;
    if (!result.Anonymity.empty()) e.Anonymity = result.Anonymity;
  }
}

std::vector<PoolEntry> ProxyPool::snapshot() {
  const std::lock_guard<std::mutex> lock(mu_);
  ensureLoadedLocked();
  std::vector<PoolEntry> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_)
    out.push_back(e);
  return out;
}

std::vector<prober::Result> ProxyPool::results() {
  std::vector<PoolEntry> entries = snapshot();
  std::sort(entries.begin(), entries.end(), [](const PoolEntry& a, const PoolEntry& b) {
    // Alive entries come first, then the latest seen; the key settles ties, so the order doesn't
    // depend on the hash map's.
    if (a.Alive != b.Alive) return a.Alive;
    if (a.LastSeen != b.LastSeen) return a.LastSeen > b.LastSeen;
    return entryKey(a) < entryKey(b);
  });
  std::vector<prober::Result> out;
  out.reserve(entries.size());
  for (const PoolEntry& e : entries) {
    prober::Result r;
    r.Proxy.Host = e.Host;
    r.Proxy.Port = e.Port;
    r.Proxy.Protocol = e.Protocol;
    r.Alive = e.Alive;
    r.Protocol = e.Protocol;
    r.LatencyMs = e.LatencyMs;
    r.Country = e.Country;
    r.Anonymity = e.Anonymity;
    out.push_back(std::move(r));
  }
  return out;
}

void ProxyPool::pruneLocked(WallTime now) {
  const WallTime cutoff = now - kPoolMaxAge;
  // Entries whose LastSeen can't be parsed go as well, since their age is unknown; one seen
  // exactly at the cutoff stays. The cap is applied afterwards to what is left.
  std::erase_if(entries_, [&](const auto& item) {
    const auto seen = parseTimestamp(item.second.LastSeen);
    return !seen || *seen < cutoff;
  });
  keepNewest(entries_, kMaxPoolEntries, [](const PoolEntry& e) { return e.Updated; });
}

Status ProxyPool::flush(WallTime now) {
  std::string text;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    ensureLoadedLocked();
    pruneLocked(now);
    const std::map<std::string, PoolEntry> sorted(entries_.begin(), entries_.end());
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(sorted.size());
    for (const auto& [key, e] : sorted)
      members.emplace_back(key, toJson(e));
    text = jsonDocumentOfMembers(members);
  }
  return config::writeFileAtomic(file_, text, config::kDocumentMode);
}

}  // namespace qrl::store

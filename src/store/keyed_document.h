// What the address-keyed stores share: reading their document of key -> record, keeping the most
// recently updated records within a cap, and writing the document with keys in order.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_doc.h"
#include "config/storage.h"

namespace qrl::store {

// Reads the document into `entries` (left untouched when the file is missing or set aside as corrupt).
// Null records are skipped; `decode` fills one record from its object and reports a wrong member type.
template <class Entry>
void readKeyedDocument(const std::filesystem::path& file, std::unordered_map<std::string, Entry>& entries,
                       const std::function<bool(JsonFieldReader&, Entry&)>& decode) {
  std::unordered_map<std::string, Entry> read;
  const bool ok = config::readSortedConfig(file, [&](const SortedJson& doc) {
    if (doc.is_null()) return true;
    if (!doc.is_object()) return false;
    bool good = true;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.value().is_null()) continue;
      const Json value(it.value());
      JsonFieldReader r(value);
      if (!r.isObject()) return false;
      Entry e;
      good = decode(r, e) && !r.failed() && good;
      read[it.key()] = std::move(e);
    }
    return good;
  });
  if (ok) entries = std::move(read);
}

// Drops the records with the oldest `updated` texts (ties: smaller keys first) beyond `cap`.
template <class Entry, class Updated>
void keepNewest(std::unordered_map<std::string, Entry>& entries, std::size_t cap, Updated updatedOf) {
  if (entries.size() <= cap) return;
  std::vector<std::pair<std::string, std::string>> order;  // (updated, key)
  order.reserve(entries.size());
  for (const auto& [key, e] : entries)
    order.emplace_back(updatedOf(e), key);
  std::sort(order.begin(), order.end());
  const std::size_t drop = entries.size() - cap;
  for (std::size_t i = 0; i < drop; ++i)
    entries.erase(order[i].second);
}

// The document text, members in key order.
template <class Entry, class ToJson>
std::string keyedDocument(const std::unordered_map<std::string, Entry>& entries, ToJson toJsonOf) {
  const std::map<std::string, const Entry*> sorted = [&] {
    std::map<std::string, const Entry*> m;
    for (const auto& [key, e] : entries)
      m.emplace(key, &e);
    return m;
  }();
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(sorted.size());
  for (const auto& [key, e] : sorted)
    members.emplace_back(key, toJsonOf(*e));
  return jsonDocumentOfMembers(members);
}

}  // namespace qrl::store

#include "catalog/serialize.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/untrusted_json.h"

namespace qrl::catalog {
namespace {

Json fetchJson(const FetchSpec& fetch) {
  // A hostile catalogue may name many headers; members are appended, never looked up one by one.
  std::vector<std::pair<std::string, Json>> headers;
  headers.reserve(fetch.Headers.size());
  for (const auto& [name, value] : fetch.Headers)
    headers.emplace_back(name, value);
  Json j = Json::object();
  j["method"] = fetch.Method;
  j["headers"] = jsonObjectOfUniqueMembers(std::move(headers));
  j["body"] = fetch.Body;
  j["charset"] = fetch.Charset;
  return j;
}

Expected<Json> sourceJson(const Source& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["url"] = s.URL;
  j["parser_kind"] = s.ParserKind;
  // The rule is kept as the text of its JSON value; a missing rule stays missing.
  if (!s.ParserRule.empty()) {
    auto rule = parseUntrustedJson(s.ParserRule);
    if (!rule) return errorf("source %d: parser rule: %w", {s.ID, rule.error()});
    j["parser_rule"] = orderedFromSorted(*rule);
  }
  j["type_hint"] = s.TypeHint;
  j["yield_pct"] = s.YieldPct;
  j["avg_latency_ms"] = s.AvgLatencyMs;
  j["status"] = s.Status;
  j["rank"] = s.Rank;
  j["alive_count"] = s.AliveCount;
  j["scraped_count"] = s.ScrapedCount;
  j["last_checked"] = s.LastChecked;
  if (s.Fetch) j["fetch"] = fetchJson(*s.Fetch);
  return j;
}

}  // namespace

Expected<std::string> Serialize(const Artifact& artifact) {
  Json sources = Json::array();
  for (const Source& s : artifact.Sources) {
    auto j = sourceJson(s);
    if (!j) return j.error();
    sources.push_back(std::move(*j));
  }
  Json sample = Json::array();
  for (const VerifiedProxy& p : artifact.VerifiedSample)
    sample.push_back(toJson(p));
  Json doc = Json::object();
  doc["schema_version"] = artifact.SchemaVersion;
  doc["generated_at"] = artifact.GeneratedAt;
  doc["geoip_db_version"] = artifact.GeoIPDBVersion;
  doc["total_active_proxies"] = artifact.TotalActiveProxies;
  doc["sources"] = std::move(sources);
  doc["verified_sample"] = std::move(sample);
  return jsonCompact(doc);
}

}  // namespace qrl::catalog

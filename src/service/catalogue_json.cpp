#include "service/catalogue_json.h"

namespace qrl::service {
namespace {

Json sourceJson(const catalog::Source& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["url"] = s.URL;
  j["parser_kind"] = s.ParserKind;
  if (!s.ParserRule.empty()) {
    if (auto rule = parseJson(s.ParserRule); rule.ok()) j["parser_rule"] = std::move(*rule);
  }
  j["type_hint"] = s.TypeHint;
  j["yield_pct"] = s.YieldPct;
  j["avg_latency_ms"] = s.AvgLatencyMs;
  j["status"] = s.Status;
  j["rank"] = s.Rank;
  j["alive_count"] = s.AliveCount;
  j["scraped_count"] = s.ScrapedCount;
  if (!s.LastChecked.empty()) j["last_checked"] = s.LastChecked;
  if (s.Fetch) {
    Json f = Json::object();
    if (!s.Fetch->Method.empty()) f["method"] = s.Fetch->Method;
    if (!s.Fetch->Headers.empty()) {
      Json h = Json::object();
      for (const auto& [name, value] : s.Fetch->Headers)
        h[name] = value;
      f["headers"] = std::move(h);
    }
    if (!s.Fetch->Body.empty()) f["body"] = s.Fetch->Body;
    if (!s.Fetch->Charset.empty()) f["charset"] = s.Fetch->Charset;
    j["fetch"] = std::move(f);
  }
  return j;
}

}  // namespace

Json catalogueJson(const catalog::Artifact& a) {
  Json j = Json::object();
  j["schema_version"] = a.SchemaVersion;
  j["generated_at"] = a.GeneratedAt;
  if (!a.GeoIPDBVersion.empty()) j["geoip_db_version"] = a.GeoIPDBVersion;
  Json sources = Json::array();
  for (const catalog::Source& s : a.Sources)
    sources.push_back(sourceJson(s));
  j["sources"] = std::move(sources);
  Json sample = Json::array();
  for (const catalog::VerifiedProxy& p : a.VerifiedSample)
    sample.push_back(catalog::toJson(p));
  j["verified_sample"] = std::move(sample);
  j["total_active_proxies"] = a.TotalActiveProxies;
  return j;
}

std::string catalogueDocument(const catalog::Artifact& artifact) {
  return jsonCompact(catalogueJson(artifact));
}

}  // namespace qrl::service

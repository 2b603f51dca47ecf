/*
 * Turns a test Result into a flat JSON object and back. toJson() leaves out empty, zero and false
 * members, and resultFromJson() relies on that: it starts from a default Result, so an absent key
 * reads back as the value that was left out. Both spell out the same keys, so a renamed or added
 * key has to change in both.
 */
#include "prober/result.h"

namespace qrl::prober {

Json toJson(const Result& r) {
  Json j = Json::object();
  j["proxy"] = scrape::toJson(r.Proxy);
  j["alive"] = r.Alive;
  const auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  const auto number = [&](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  const auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("protocol", r.Protocol);
  number("latency_ms", r.LatencyMs);
  number("speed_kbps", r.SpeedKBps);
  text("anonymity", r.Anonymity);
  text("country", r.Country);
  text("asn", r.ASN);
  text("org", r.Org);
  text("city", r.City);
  text("region", r.Region);
  text("target", r.Target);
  if (!r.Targets.empty()) {
    Json targets = Json::object();
    for (const auto& [url, verdict] : r.Targets)
      targets[url] = verdict;
    j["targets"] = std::move(targets);
  }
  flag("blacklisted", r.Enrich.Blacklisted);
  if (!r.Enrich.BlacklistHits.empty()) j["blacklistHits"] = r.Enrich.BlacklistHits;
  text("hosting", r.Enrich.Hosting);
  // A real score of 0 is left out here too; fraudProvider still shows that the service answered.
  number("fraudScore", r.Fraud.Score);
  text("fraudRisk", r.Fraud.Risk);
  text("fraudProvider", r.Fraud.Provider);
  flag("fraudProxy", r.Fraud.Proxy);
  flag("fraudVpn", r.Fraud.VPN);
  flag("fraudTor", r.Fraud.Tor);
  flag("fraudRecentAbuse", r.Fraud.RecentAbuse);
  text("err", r.Err);
  return j;
}

bool resultFromJson(const Json& value, Result& out) {
  out = Result{};
  // Null stands for a default Result and counts as success; any other non-object fails.
  if (value.is_null()) return true;
  JsonFieldReader r(value);
  if (!r.isObject()) return false;
  bool ok = true;
  // A bad proxy does not stop the reading; it is only remembered in ok and joined with the
  // reader's failures at the end.
  if (const Json* proxy = r.find("proxy")) ok = scrape::proxyFromJson(*proxy, out.Proxy);
  r.read("alive", out.Alive);
  r.read("protocol", out.Protocol);
  r.read("latency_ms", out.LatencyMs);
  r.read("speed_kbps", out.SpeedKBps);
  r.read("anonymity", out.Anonymity);
  r.read("country", out.Country);
  r.read("asn", out.ASN);
  r.read("org", out.Org);
  r.read("city", out.City);
  r.read("region", out.Region);
  r.read("target", out.Target);
  if (const Json* targets = r.find("targets"); targets != nullptr && !targets->is_null()) {
    // Leaves the output partly filled with the members read so far, so callers may use it only
    // after true.
    if (!targets->is_object()) return false;
    for (auto it = targets->begin(); it != targets->end(); ++it) {
      if (!it.value().is_string()) return false;
      out.Targets[it.key()] = it.value().get<std::string>();
    }
  }
  r.read("blacklisted", out.Enrich.Blacklisted);
  r.read("blacklistHits", out.Enrich.BlacklistHits);
  r.read("hosting", out.Enrich.Hosting);
  r.read("fraudScore", out.Fraud.Score);
  r.read("fraudRisk", out.Fraud.Risk);
  r.read("fraudProvider", out.Fraud.Provider);
  r.read("fraudProxy", out.Fraud.Proxy);
  r.read("fraudVpn", out.Fraud.VPN);
  r.read("fraudTor", out.Fraud.Tor);
  r.read("fraudRecentAbuse", out.Fraud.RecentAbuse);
  r.read("err", out.Err);
  return ok && !r.failed();
}

}  // namespace qrl::prober

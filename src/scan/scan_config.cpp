#include "scan/scan_config.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "net/public_address.h"
#include "net/url.h"

namespace qrl::scan {
namespace {

std::int64_t completeCount(std::int64_t value, std::int64_t setting, std::int64_t cap) {
  if (value < 1) return setting;
  return std::min(value, cap);
}

std::int64_t completeProtoTimeout(std::int64_t value, std::int64_t setting) {
  if (value == 0) value = setting;
  if (value < 1) return 0;
  return std::min<std::int64_t>(value, 300);
}

}  // namespace

bool scanConfigFromJson(const Json& value, ScanConfig& c) {
  c = ScanConfig{};
  if (value.is_null()) return true;
  JsonFieldReader r(value);
  if (!r.isObject()) return false;
  r.read("limit", c.Limit);
  r.read("concurrency", c.Concurrency);
  r.read("timeoutSec", c.TimeoutSec);
  r.read("targetURL", c.TargetURL);
  r.read("targetKeyword", c.TargetKeyword);
  bool ok = true;
  if (const Json* targets = r.find("targets"); targets != nullptr && !targets->is_null()) {
    if (!targets->is_array()) return false;
    for (const Json& t : *targets) {
      prober::Target target;
      JsonFieldReader tr(t);
      if (!tr.isObject() && !t.is_null()) return false;
      tr.read("url", target.URL);
      tr.read("keyword", target.Keyword);
      ok = ok && !tr.failed();
      c.Targets.push_back(std::move(target));
    }
  }
  r.read("httpTimeoutSec", c.HTTPTimeoutSec);
  r.read("httpsTimeoutSec", c.HTTPSTimeoutSec);
  r.read("socks4TimeoutSec", c.Socks4TimeoutSec);
  r.read("socks5TimeoutSec", c.Socks5TimeoutSec);
  r.read("retries", c.Retries);
  r.read("judgeEndpoints", c.JudgeEndpoints);
  r.read("enrich", c.Enrich);
  r.read("speed", c.Speed);
  r.read("fraudEnabled", c.FraudEnabled);
  r.read("fraudProvider", c.FraudProvider);
  r.read("fraudApiKey", c.FraudAPIKey);
  return ok && !r.failed();
}

Json toJson(const ScanConfig& c) {
  Json j = Json::object();
  j["limit"] = c.Limit;
  j["concurrency"] = c.Concurrency;
  j["timeoutSec"] = c.TimeoutSec;
  j["targetURL"] = c.TargetURL;
  j["targetKeyword"] = c.TargetKeyword;
  if (!c.Targets.empty()) {
    Json targets = Json::array();
    for (const auto& t : c.Targets)
      targets.push_back(Json{{"url", t.URL}, {"keyword", t.Keyword}});
    j["targets"] = std::move(targets);
  }
  j["httpTimeoutSec"] = c.HTTPTimeoutSec;
  j["httpsTimeoutSec"] = c.HTTPSTimeoutSec;
  j["socks4TimeoutSec"] = c.Socks4TimeoutSec;
  j["socks5TimeoutSec"] = c.Socks5TimeoutSec;
  j["retries"] = c.Retries;
  if (!c.JudgeEndpoints.empty()) j["judgeEndpoints"] = c.JudgeEndpoints;
  j["enrich"] = c.Enrich;
  j["speed"] = c.Speed;
  j["fraudEnabled"] = c.FraudEnabled;
  j["fraudProvider"] = c.FraudProvider;
  j["fraudApiKey"] = c.FraudAPIKey;
  return j;
}

std::string targetDedupKey(std::string_view url) {
  auto parsed = net::parseUrl(url);
  if (!parsed) return toLowerAscii(trimSpace(url));
  std::string path = parsed->path;
  if (path == "/") {
    path.clear();
  } else if (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  std::string key = toLowerAscii(parsed->scheme) + "://" + toLowerAscii(parsed->host) + path;
  if (!parsed->rawQuery.empty()) key += "?" + parsed->rawQuery;
  if (!parsed->fragment.empty()) key += "#" + parsed->fragment;
  return key;
}

std::vector<prober::Target> normalizeTargets(const ScanConfig& config, const net::Resolver& resolver) {
  std::vector<prober::Target> candidates;
  if (!config.TargetURL.empty()) candidates.push_back({config.TargetURL, config.TargetKeyword});
  candidates.insert(candidates.end(), config.Targets.begin(), config.Targets.end());
  std::vector<prober::Target> kept;
  std::set<std::string> seen;
  for (const prober::Target& candidate : candidates) {
    const std::string url = net::normalizeTargetURL(candidate.URL);
    if (url.empty() || !net::validatePublicURL(url, resolver).ok()) continue;
    const std::string key = targetDedupKey(url);
    if (key.empty() || !seen.insert(key).second) continue;
    kept.push_back({url, std::string(trimSpace(candidate.Keyword))});
    if (kept.size() == kMaxTargets) break;
  }
  return kept;
}

ScanConfig applySettingsDefaults(ScanConfig c, const config::AppSettings& s, const net::Resolver& resolver) {
  c.Limit = completeCount(c.Limit, s.Limit, 50000);
  c.Concurrency = completeCount(c.Concurrency, s.Concurrency, 1000);
  c.TimeoutSec = completeCount(c.TimeoutSec, s.TimeoutSec, 300);
  c.HTTPTimeoutSec = completeProtoTimeout(c.HTTPTimeoutSec, s.HTTPTimeoutSec);
  c.HTTPSTimeoutSec = completeProtoTimeout(c.HTTPSTimeoutSec, s.HTTPSTimeoutSec);
  c.Socks4TimeoutSec = completeProtoTimeout(c.Socks4TimeoutSec, s.Socks4TimeoutSec);
  c.Socks5TimeoutSec = completeProtoTimeout(c.Socks5TimeoutSec, s.Socks5TimeoutSec);
  if (c.Retries == 0) c.Retries = s.Retries;
  c.Retries = std::clamp<std::int64_t>(c.Retries, 0, 10);
  if (c.JudgeEndpoints.empty()) c.JudgeEndpoints = s.JudgeEndpoints;
  c.JudgeEndpoints = config::cleanJudgeEndpoints(c.JudgeEndpoints);
  c.Enrich = s.Enrich;
  c.Speed = s.Speed;
  c.FraudEnabled = s.FraudEnabled;
  c.FraudProvider = s.FraudProvider;
  c.FraudAPIKey = s.FraudAPIKey;
  c.TargetURL = net::normalizeTargetURL(c.TargetURL);
  c.TargetKeyword = std::string(trimSpace(c.TargetKeyword));
  c.Targets = normalizeTargets(c, resolver);
  return c;
}

ScanConfig applySettingsDefaults(ScanConfig config) {
  return applySettingsDefaults(std::move(config), config::loadSettings());
}

ScanConfig gateTargets(ScanConfig c) {
  if (c.Targets.empty()) {
    c.TargetURL.clear();
    c.TargetKeyword.clear();
  } else {
    c.TargetURL = c.Targets.front().URL;
    c.TargetKeyword = c.Targets.front().Keyword;
  }
  return c;
}

std::map<std::string, std::chrono::milliseconds> protoTimeouts(const ScanConfig& c) {
  std::map<std::string, std::chrono::milliseconds> table;
  const std::pair<const char*, std::int64_t> entries[] = {{"http", c.HTTPTimeoutSec},
                                                          {"https", c.HTTPSTimeoutSec},
                                                          {"socks4", c.Socks4TimeoutSec},
                                                          {"socks5", c.Socks5TimeoutSec}};
  for (const auto& [name, seconds] : entries) {
    if (seconds > 0) table[name] = std::chrono::seconds(seconds);
  }
  return table;
}

prober::Tester newTester(prober::GeoLookup geo, const ScanConfig& c) {
  prober::Tester t;
  t.Timeout = std::chrono::seconds(c.TimeoutSec);
  t.GeoIP = std::move(geo);
  t.ProtoTimeout = protoTimeouts(c);
  t.Retries = static_cast<int>(c.Retries);
  t.JudgeEndpoints = c.JudgeEndpoints;
  t.EnrichEnabled = c.Enrich;
  t.SpeedEnabled = c.Speed;
  t.FraudEnabled = c.FraudEnabled;
  t.FraudProvider = c.FraudProvider;
  t.FraudAPIKey = c.FraudAPIKey;
  t.FraudTimeout = std::chrono::seconds(6);
  return t;
}

}  // namespace qrl::scan

// What a scan is asked to do, completed from the saved settings and turned into a tester.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_doc.h"
#include "config/settings.h"
#include "net/resolver.h"
#include "prober/tester.h"

namespace qrl::scan {

inline constexpr std::size_t kMaxTargets = 8;

struct ScanConfig {
  std::int64_t Limit = 0;
  std::int64_t Concurrency = 0;
  std::int64_t TimeoutSec = 0;
  std::string TargetURL;
  std::string TargetKeyword;
  std::vector<prober::Target> Targets;
  std::int64_t HTTPTimeoutSec = 0;
  std::int64_t HTTPSTimeoutSec = 0;
  std::int64_t Socks4TimeoutSec = 0;
  std::int64_t Socks5TimeoutSec = 0;
  std::int64_t Retries = 0;
  std::vector<std::string> JudgeEndpoints;
  bool Enrich = false;
  bool Speed = false;
  bool FraudEnabled = false;
  std::string FraudProvider;
  std::string FraudAPIKey;
};

// The page's form ("targets" and "judgeEndpoints" left out when empty); false on a member of the wrong type.
bool scanConfigFromJson(const Json& value, ScanConfig& out);
Json toJson(const ScanConfig& config);

// Completes the configuration from `settings`: limits and time-outs clamped or defaulted, the feature
// switches taken from the settings, targets normalised, checked, de-duplicated and capped.
ScanConfig applySettingsDefaults(ScanConfig config, const config::AppSettings& settings,
                                 const net::Resolver& resolver = net::systemResolver());
// The same with the settings read from their file.
ScanConfig applySettingsDefaults(ScanConfig config);

std::vector<prober::Target> normalizeTargets(const ScanConfig& config,
                                             const net::Resolver& resolver = net::systemResolver());
// Scheme and host in lower case, path without its trailing "/", query and fragment as written.
std::string targetDedupKey(std::string_view url);
// The single-target fields follow the first target (or become empty).
ScanConfig gateTargets(ScanConfig config);
// Per-protocol time-outs above 0; empty when none is set.
std::map<std::string, std::chrono::milliseconds> protoTimeouts(const ScanConfig& config);
// A tester for the configuration; targets and the public address are set by the testing phase.
prober::Tester newTester(prober::GeoLookup geo, const ScanConfig& config);

}  // namespace qrl::scan

#include "config/settings.h"

#include <unordered_set>

#include "base/strings.h"
#include "config/autostart.h"
#include "config/secret_box.h"
#include "config/storage.h"
#include "net/public_address.h"

namespace qrl::config {
namespace {

constexpr const char* kFileName = "settings.json";

std::int64_t clampTimeout(std::int64_t value) {
  if (value < 1) return 0;
  return value > 300 ? 300 : value;
}

std::filesystem::path settingsPath() {
  return configDir() / kFileName;
}

}  // namespace

std::string sanitizePublicURLField(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty() || !net::validatePublicURL(trimmed).ok()) return {};
  return std::string(trimmed);
}

std::vector<std::string> cleanJudgeEndpoints(const std::vector<std::string>& list) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : list) {
    if (kept.size() == kMaxJudgeEndpoints) break;
    const std::string trimmed(trimSpace(entry));
    if (trimmed.empty()) continue;
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) continue;
    if (seen.count(trimmed) != 0) continue;
    if (!net::validatePublicURL(trimmed).ok()) continue;
    seen.insert(trimmed);
    kept.push_back(trimmed);
  }
  return kept;
}

AppSettings withDefaults(AppSettings s) {
  if (s.Concurrency <= 0) s.Concurrency = 200;
  if (s.Concurrency > 1000) s.Concurrency = 1000;
  if (s.TimeoutSec <= 0) s.TimeoutSec = 8;
  if (s.TimeoutSec > 300) s.TimeoutSec = 300;
  if (s.Limit <= 0) s.Limit = 3000;
  if (s.Limit > 50000) s.Limit = 50000;
  s.HTTPTimeoutSec = clampTimeout(s.HTTPTimeoutSec);
  s.HTTPSTimeoutSec = clampTimeout(s.HTTPSTimeoutSec);
  s.Socks4TimeoutSec = clampTimeout(s.Socks4TimeoutSec);
  s.Socks5TimeoutSec = clampTimeout(s.Socks5TimeoutSec);
  if (s.Retries < 0) s.Retries = 0;
  if (s.Retries > 10) s.Retries = 10;
  s.JudgeEndpoints = cleanJudgeEndpoints(s.JudgeEndpoints);
  s.ArtifactURL = sanitizePublicURLField(s.ArtifactURL);
  s.UpdateURL = sanitizePublicURLField(s.UpdateURL);
  if (s.FraudProvider != "ipqs" && s.FraudProvider != "abuseipdb" && s.FraudProvider != "scamalytics") {
    s.FraudProvider = "ipqs";
  }
  s.FraudAPIKey = std::string(trimSpace(s.FraudAPIKey));
  if (s.FraudAPIKey.empty()) s.FraudEnabled = false;
  return s;
}

Json settingsToJson(const AppSettings& s) {
  Json j = Json::object();
  j["concurrency"] = s.Concurrency;
  j["timeoutSec"] = s.TimeoutSec;
  j["limit"] = s.Limit;
  j["artifactURL"] = s.ArtifactURL;
  j["updateURL"] = s.UpdateURL;
  j["httpTimeoutSec"] = s.HTTPTimeoutSec;
  j["httpsTimeoutSec"] = s.HTTPSTimeoutSec;
  j["socks4TimeoutSec"] = s.Socks4TimeoutSec;
  j["socks5TimeoutSec"] = s.Socks5TimeoutSec;
  j["retries"] = s.Retries;
  if (!s.JudgeEndpoints.empty()) j["judgeEndpoints"] = s.JudgeEndpoints;
  j["enrich"] = s.Enrich;
  j["speed"] = s.Speed;
  j["fraudEnabled"] = s.FraudEnabled;
  j["fraudProvider"] = s.FraudProvider;
  j["fraudApiKey"] = s.FraudAPIKey;
  j["backgroundOnClose"] = s.BackgroundOnClose;
  j["startMinimized"] = s.StartMinimized;
  j["launchOnStartup"] = s.LaunchOnStartup;
  return j;
}

bool settingsFromJson(const Json& doc, AppSettings& s) {
  JsonFieldReader r(doc);
  if (!r.isObject()) return doc.is_null();
  r.read("concurrency", s.Concurrency);
  r.read("timeoutSec", s.TimeoutSec);
  r.read("limit", s.Limit);
  r.read("artifactURL", s.ArtifactURL);
  r.read("updateURL", s.UpdateURL);
  r.read("httpTimeoutSec", s.HTTPTimeoutSec);
  r.read("httpsTimeoutSec", s.HTTPSTimeoutSec);
  r.read("socks4TimeoutSec", s.Socks4TimeoutSec);
  r.read("socks5TimeoutSec", s.Socks5TimeoutSec);
  r.read("retries", s.Retries);
  r.read("judgeEndpoints", s.JudgeEndpoints);
  r.read("enrich", s.Enrich);
  r.read("speed", s.Speed);
  r.read("fraudEnabled", s.FraudEnabled);
  r.read("fraudProvider", s.FraudProvider);
  r.read("fraudApiKey", s.FraudAPIKey);
  r.read("backgroundOnClose", s.BackgroundOnClose);
  r.read("startMinimized", s.StartMinimized);
  r.read("launchOnStartup", s.LaunchOnStartup);
  return !r.failed();
}

AppSettings loadSettings() {
  AppSettings s;
  s.Concurrency = 200;
  s.TimeoutSec = 8;
  s.Limit = 3000;
  readConfig(settingsPath(), [&](const Json& doc) { return settingsFromJson(doc, s); });
  // A value that does not unprotect is taken as a plain key, which the next save protects.
  if (auto plain = unprotectSecret(s.FraudAPIKey)) s.FraudAPIKey = std::move(*plain);
  return withDefaults(std::move(s));
}

Status saveSettings(const AppSettings& settings) {
  AppSettings stored = settings;
  auto protectedKey = protectSecret(settings.FraudAPIKey);
  if (!protectedKey) return protectedKey.error();
  stored.FraudAPIKey = std::move(*protectedKey);
  return writeFileAtomic(settingsPath(), jsonDocument(settingsToJson(stored)), kDocumentMode);
}

AppSettings GetSettings() {
  return loadSettings();
}

SaveSettingsResult SaveSettings(const AppSettings& requested) {
  const AppSettings old = loadSettings();
  for (const std::string* url : {&requested.ArtifactURL, &requested.UpdateURL}) {
    const std::string_view trimmed = trimSpace(*url);
    if (trimmed.empty()) continue;
    if (Status rule = net::validatePublicURL(trimmed); !rule) return {loadSettings(), rule.error(), false};
  }
  const AppSettings next = withDefaults(requested);
  if (Status written = saveSettings(next); !written) return {loadSettings(), written.error(), false};
  // The launch entry is rewritten on every successful save; failing to write it does not fail the save.
  (void)applyLaunchOnStartup(next.LaunchOnStartup);
  return {next, std::nullopt, next.ArtifactURL != old.ArtifactURL};
}

}  // namespace qrl::config

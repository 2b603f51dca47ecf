// The application settings document "settings.json": defaults, limits, cleaning rules, and the
// get/save logic behind the settings form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_doc.h"

namespace qrl::config {

struct AppSettings {
  std::int64_t Concurrency = 0;
  std::int64_t TimeoutSec = 0;
  std::int64_t Limit = 0;
  std::string ArtifactURL;
  std::string UpdateURL;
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
  bool BackgroundOnClose = false;
  bool StartMinimized = false;
  bool LaunchOnStartup = false;

  bool operator==(const AppSettings&) const = default;
};

inline constexpr std::size_t kMaxJudgeEndpoints = 16;

// The record with every rule applied: numeric limits, per-protocol time-outs, retries, judge endpoints,
// the two service URLs, the fraud provider and key.
AppSettings withDefaults(AppSettings settings);

// Trimmed http(s) entries that pass the public-address rule, without repeats, at most 16.
std::vector<std::string> cleanJudgeEndpoints(const std::vector<std::string>& list);

// Trimmed; empty when it fails the public-address rule.
std::string sanitizePublicURLField(std::string_view text);

// The JSON form, members in declaration order; "judgeEndpoints" is left out when empty. The key is
// written as given: callers that store the document protect it first.
Json settingsToJson(const AppSettings& settings);
// Decodes members present in `doc` into `settings`; false when a member had the wrong type.
bool settingsFromJson(const Json& doc, AppSettings& settings);

// Reads "settings.json" (never fails; a corrupt file is set aside) and applies the rules.
AppSettings loadSettings();
// Writes "settings.json" with the fraud-service key protected.
Status saveSettings(const AppSettings& settings);

// The settings form's reading.
AppSettings GetSettings();

struct SaveSettingsResult {
  AppSettings settings;             // what is now stored
  std::optional<Error> error;       // why nothing was saved
  bool artifactURLChanged = false;  // the cached catalogue must be dropped
};
SaveSettingsResult SaveSettings(const AppSettings& requested);

}  // namespace qrl::config

// The service's own settings (service.json in the data folder) and the curated source list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalog/artifact.h"

namespace qrl::service {

inline constexpr const char* kSettingsFile = "service.json";
inline constexpr const char* kSourcesFile = "sources.json";

struct ServiceSettings {
  std::int64_t concurrency = 500;  // proxies tested at once
  std::int64_t timeoutSec = 8;
  std::int64_t retries = 0;
  std::int64_t buildIntervalHours = 6;
  std::int64_t reportsPerHour = 30;               // per client address
  std::int64_t sourceFetchers = 8;                // sources fetched at once
  std::vector<std::string> judgeEndpoints;        // empty: the tester's own
  std::vector<std::string> headerEchoEndpoints;   // empty: the tester's own
  std::vector<std::string> addressEchoEndpoints;  // empty: the tester's own
};

// Missing file: the defaults, written there so the operator finds every setting. Values are clamped.
// A file that is not a settings document is an error: a service must not build with settings it
// could not read.
Expected<ServiceSettings> loadServiceSettings(const std::filesystem::path& folder);

// The maker's list ({"sources": [...]}, each entry a catalogue source), read and checked: every entry
// decodes as the program decodes a catalogue source, ids are positive and unique, addresses are http or
// https, parser kinds are the four the program extracts with.
Expected<std::vector<catalog::Source>> readCuratedSources(const std::filesystem::path& file);

// Copies the installed list into the data folder when it has none yet; the data folder's copy is what
// builds use, so an operator may edit it.
Status seedCuratedSources(const std::filesystem::path& folder, const std::filesystem::path& installed);

}  // namespace qrl::service

// The user's sources and switched-off catalogue sources (sources.json), and the merge of both with the
// catalogue into what a scan scrapes and what the source table shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/catalogue_cache.h"
#include "base/error.h"
#include "base/json_doc.h"
#include "catalog/artifact.h"

namespace qrl::app {

struct CustomSource {
  std::string ID;  // "c" and the nanoseconds since the epoch when it was added
  std::string URL;
  std::string Hint;
  bool Enabled = false;
};

struct SourcesConfig {
  std::vector<CustomSource> Custom;
  std::vector<std::int64_t> Disabled;

  bool isDisabled(std::int64_t id) const;
};

std::filesystem::path sourcesConfigPath();
SourcesConfig loadSourcesConfig();
Status saveSourcesConfig(const SourcesConfig& config);

// Active, not switched-off catalogue sources in catalogue order, then the enabled user sources as
// "raw_txt" sources numbered 900000 + their position in the whole user list.
std::vector<catalog::Source> effectiveSources(const catalog::Artifact& artifact, const SourcesConfig& config);

// The source table: catalogue rows (when a catalogue is at hand), then user rows.
Json sourceRows(const catalog::Artifact* artifact, const SourcesConfig& config);

// Checks-weighted mean uptime of the verified sample, rounded half up; 0 without checks.
std::int64_t poolUptimePct(const std::vector<catalog::VerifiedProxy>& sample);

// The page's start-up summary of a catalogue (or of a failed load when `artifact` is null).
Json seedInfo(const catalog::Artifact* artifact, const Json& rows, const std::string& err);

// Marks a catalogue summary for the page (Seed's, "scan:meta") as the kept copy's, when it is: "keptAt"
// with the copy's time and "err" with why the service's catalogue could not be used.
void noteKeptCopy(Json& summary, const CatalogueInUse& use);

}  // namespace qrl::app

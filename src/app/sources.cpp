#include "app/sources.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/storage.h"
#include "scrape/fetch.h"

namespace qrl::app {
namespace {

// Whole numbers are written without a fraction, as the page and stored documents expect.
Json number(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

}  // namespace

bool SourcesConfig::isDisabled(std::int64_t id) const {
  return std::find(Disabled.begin(), Disabled.end(), id) != Disabled.end();
}

std::filesystem::path sourcesConfigPath() {
  return config::configDir() / "sources.json";
}

SourcesConfig loadSourcesConfig() {
  SourcesConfig loaded;
  const bool ok = config::readConfig(sourcesConfigPath(), [&](const Json& doc) {
    SourcesConfig c;
    if (doc.is_null()) return true;
    JsonFieldReader r(doc);
    if (!r.isObject()) return false;
    bool good = true;
    if (const Json* custom = r.find("custom"); custom != nullptr && !custom->is_null()) {
      if (!custom->is_array()) return false;
      for (const Json& item : *custom) {
        CustomSource s;
        JsonFieldReader f(item);
        if (!f.isObject() && !item.is_null()) return false;
        f.read("id", s.ID);
        f.read("url", s.URL);
        f.read("hint", s.Hint);
        f.read("enabled", s.Enabled);
        good = good && !f.failed();
        c.Custom.push_back(std::move(s));
      }
    }
    if (const Json* disabled = r.find("disabled"); disabled != nullptr && !disabled->is_null()) {
      if (!disabled->is_array()) return false;
      for (const Json& item : *disabled) {
        std::int64_t id = 0;
        if (!item.is_null() && !jsonToInt64(item, id)) return false;
        c.Disabled.push_back(id);
      }
    }
    if (!good) return false;
    loaded = std::move(c);
    return true;
  });
  // A document that did not decode was set aside; the user starts again from an empty one.
  if (!ok) return {};
  return loaded;
}

Status saveSourcesConfig(const SourcesConfig& config) {
  Json custom = Json::array();
  for (const CustomSource& s : config.Custom) {
    Json item = Json::object();
    item["id"] = s.ID;
    item["url"] = s.URL;
    item["hint"] = s.Hint;
    item["enabled"] = s.Enabled;
    custom.push_back(std::move(item));
  }
  Json doc = Json::object();
  doc["custom"] = std::move(custom);
  doc["disabled"] = config.Disabled;
  return config::writeFileAtomic(sourcesConfigPath(), jsonDocument(doc), config::kDocumentMode);
}

std::vector<catalog::Source> effectiveSources(const catalog::Artifact& artifact,
                                              const SourcesConfig& config) {
  std::vector<catalog::Source> out;
  for (const catalog::Source& s : artifact.Sources) {
    if (s.Status == "active" && !config.isDisabled(s.ID)) out.push_back(s);
  }
  for (std::size_t i = 0; i < config.Custom.size(); ++i) {
    const CustomSource& c = config.Custom[i];
    if (!c.Enabled) continue;
    catalog::Source s;
    s.ID = scrape::kFirstUserSourceID + static_cast<std::int64_t>(i);
    s.URL = c.URL;
    s.TypeHint = c.Hint;
    s.ParserKind = "raw_txt";
    s.Status = "active";
    s.FetchRule = net::AddressRule::kPublicOnly;  // the user typed it
    out.push_back(std::move(s));
  }
  return out;
}

Json sourceRows(const catalog::Artifact* artifact, const SourcesConfig& config) {
  Json rows = Json::array();
  if (artifact != nullptr) {
    for (const catalog::Source& s : artifact->Sources) {
      Json row = Json::object();
      row["id"] = std::to_string(s.ID);
      row["url"] = s.URL;
      row["kind"] = s.ParserKind;
      row["yield"] = number(s.YieldPct);
      row["status"] = s.Status;
      row["alive"] = s.AliveCount;
      row["scraped"] = s.ScrapedCount;
      row["enabled"] = !config.isDisabled(s.ID);
      row["custom"] = false;
      rows.push_back(std::move(row));
    }
  }
  for (const CustomSource& c : config.Custom) {
    Json row = Json::object();
    row["id"] = c.ID;
    row["url"] = c.URL;
    row["kind"] = "raw_txt";
    row["yield"] = 0;
    row["status"] = "custom";
    row["enabled"] = c.Enabled;
    row["custom"] = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::int64_t poolUptimePct(const std::vector<catalog::VerifiedProxy>& sample) {
  // Wide accumulators: catalogue figures are untrusted and must not overflow.
  __int128 checks = 0, weighted = 0;
  for (const auto& p : sample) {
    if (p.Checks <= 0) continue;
    checks += p.Checks;
    weighted += static_cast<__int128>(p.Checks) * p.UptimePct;
  }
  if (checks == 0) return 0;
  const __int128 mean = (weighted + checks / 2) / checks;
  if (mean > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (mean < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(mean);
}

Json seedInfo(const catalog::Artifact* artifact, const Json& rows, const std::string& err) {
  Json info = Json::object();
  info["generatedAt"] = artifact ? artifact->GeneratedAt : "";
  info["sources"] = artifact ? artifact->Sources.size() : 0;
  info["geoipVersion"] = artifact ? artifact->GeoIPDBVersion : "";
  info["verified"] = artifact ? artifact->VerifiedSample.size() : 0;
  info["totalActive"] = artifact ? artifact->TotalActiveProxies : 0;
  Json sample = Json();
  if (artifact && !artifact->VerifiedSample.empty()) {
    sample = Json::array();
    for (const auto& p : artifact->VerifiedSample)
      sample.push_back(catalog::toJson(p));
  }
  info["sample"] = std::move(sample);
  info["sourcesView"] = rows;
  if (artifact) {
    if (const std::int64_t uptime = poolUptimePct(artifact->VerifiedSample); uptime != 0)
      info["poolUptimePct"] = uptime;
  }
  if (!err.empty()) info["err"] = err;
  return info;
}

void noteKeptCopy(Json& summary, const CatalogueInUse& use) {
  if (!use.kept) return;
  summary["keptAt"] = use.keptAt;
  summary["err"] = use.loadError;
}

}  // namespace qrl::app

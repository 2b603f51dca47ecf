#include "service/settings.h"

#include <algorithm>
#include <set>

#include "base/json_doc.h"
#include "base/untrusted_json.h"
#include "config/storage.h"
#include "service/read_file.h"

namespace qrl::service {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxListBytes = 4u << 20;

Json settingsJson(const ServiceSettings& s) {
  Json j = Json::object();
  j["concurrency"] = s.concurrency;
  j["timeoutSec"] = s.timeoutSec;
  j["retries"] = s.retries;
  j["buildIntervalHours"] = s.buildIntervalHours;
  j["reportsPerHour"] = s.reportsPerHour;
  j["sourceFetchers"] = s.sourceFetchers;
  j["judgeEndpoints"] = s.judgeEndpoints;
  j["headerEchoEndpoints"] = s.headerEchoEndpoints;
  j["addressEchoEndpoints"] = s.addressEchoEndpoints;
  return j;
}

}  // namespace

Expected<ServiceSettings> loadServiceSettings(const fs::path& folder) {
  const fs::path path = folder / kSettingsFile;
  ServiceSettings s;
  auto text = readFileIfPresent(path, kMaxListBytes);
  if (!text) return text.error();
  if (!*text) {
    if (Status w = config::writeFileAtomic(path, jsonDocument(settingsJson(s)), config::kDocumentMode); !w) {
      return w.error();
    }
    return s;
  }
  auto parsed = parseJson(**text);
  if (!parsed || !parsed->is_object()) return Error("settings " + path.string() + ": not a JSON object");
  JsonFieldReader r(*parsed);
  r.read("concurrency", s.concurrency);
  r.read("timeoutSec", s.timeoutSec);
  r.read("retries", s.retries);
  r.read("buildIntervalHours", s.buildIntervalHours);
  r.read("reportsPerHour", s.reportsPerHour);
  r.read("sourceFetchers", s.sourceFetchers);
  r.read("judgeEndpoints", s.judgeEndpoints);
  r.read("headerEchoEndpoints", s.headerEchoEndpoints);
  r.read("addressEchoEndpoints", s.addressEchoEndpoints);
  if (r.failed()) return Error("settings " + path.string() + ": " + r.failure());
  s.concurrency = std::clamp<std::int64_t>(s.concurrency, 1, 5000);
  s.timeoutSec = std::clamp<std::int64_t>(s.timeoutSec, 1, 120);
  s.retries = std::clamp<std::int64_t>(s.retries, 0, 5);
  s.buildIntervalHours = std::clamp<std::int64_t>(s.buildIntervalHours, 1, 168);
  s.reportsPerHour = std::clamp<std::int64_t>(s.reportsPerHour, 1, 100000);
  s.sourceFetchers = std::clamp<std::int64_t>(s.sourceFetchers, 1, 64);
  return s;
}

Expected<std::vector<catalog::Source>> readCuratedSources(const fs::path& file) {
  auto text = readFileIfPresent(file, kMaxListBytes);
  if (!text) return text.error();
  if (!*text) return Error("sources " + file.string() + ": no such file");
  auto list = parseUntrustedJson(**text);
  if (!list) return Error("sources " + file.string() + ": " + list.error().message());
  if (!list->is_object() || !list->contains("sources") || !(*list)["sources"].is_array()) {
    return Error("sources " + file.string() + ": want an object with a \"sources\" list");
  }
  // Decoded as a catalogue, so the list means exactly what the program will read.
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["sources"] = orderedFromSorted((*list)["sources"]);
  auto catalogue = catalog::Parse(jsonCompact(doc));
  if (!catalogue) return Error("sources " + file.string() + ": " + catalogue.error().message());
  std::set<std::int64_t> ids;
  static const std::set<std::string> kKinds = {"raw_txt", "regex", "json", "css"};
  for (const catalog::Source& s : catalogue->Sources) {
    const std::string which = "sources " + file.string() + ": source " + std::to_string(s.ID);
    if (s.ID <= 0 || !ids.insert(s.ID).second) return Error(which + ": id must be positive and unique");
    if (s.URL.rfind("https://", 0) != 0 && s.URL.rfind("http://", 0) != 0)
      return Error(which + ": url must be http or https");
    if (kKinds.count(s.ParserKind) == 0)
      return Error(which + ": parser kind " + s.ParserKind + " is not extractable");
  }
  return std::move(catalogue->Sources);
}

Status seedCuratedSources(const fs::path& folder, const fs::path& installed) {
  std::error_code ec;
  if (fs::exists(folder / kSourcesFile, ec)) return {};
  auto text = readFileIfPresent(installed, kMaxListBytes);
  if (!text) return text.error();
  if (!*text) return Error("sources: no list in the data folder and none installed at " + installed.string());
  return config::writeFileAtomic(folder / kSourcesFile, **text, config::kDocumentMode);
}

}  // namespace qrl::service

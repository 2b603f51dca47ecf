#include "app/catalogue_cache.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include "base/time_format.h"
#include "catalog/load.h"
#include "catalog/serialize.h"
#include "config/storage.h"

namespace qrl::app {
namespace {

namespace fs = std::filesystem;

// The file is in the user's folder, but anything may have written it: it is held to the same bound as a
// download.
std::optional<std::string> readBounded(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > catalog::kArtifactInflateCap) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the size found tells a file that grows while it is read, which is not read.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > size) return std::nullopt;
  return text;
}

std::string keptTime(const catalog::Artifact& artifact, const fs::path& path) {
  if (auto made = parseTimestamp(artifact.GeneratedAt)) return formatTimestamp(*made);
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return "";
  const auto wall = std::chrono::file_clock::to_sys(written);
  return formatTimestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall));
}

}  // namespace

fs::path keptCataloguePath() {
  return config::configDir() / kKeptCatalogueFileName;
}

Status keepCatalogue(const catalog::Artifact& artifact) {
  auto text = catalog::Serialize(artifact);
  if (!text) return text.error();
  if (text->size() > catalog::kArtifactInflateCap) return Error("catalogue too large to keep");
  return config::writeFileAtomic(keptCataloguePath(), *text, config::kDocumentMode);
}

std::optional<KeptCatalogue> readKeptCatalogue() {
  const fs::path path = keptCataloguePath();
  const auto text = readBounded(path);
  if (!text) return std::nullopt;
  auto parsed = catalog::Parse(*text);
  if (!parsed) return std::nullopt;
  KeptCatalogue kept{std::move(*parsed), ""};
  kept.keptAt = keptTime(kept.artifact, path);
  return kept;
}

}  // namespace qrl::app

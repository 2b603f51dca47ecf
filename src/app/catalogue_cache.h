// The last catalogue that loaded, kept in the configuration folder: when the service cannot be reached,
// a scan runs from it rather than not at all.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "catalog/artifact.h"

namespace qrl::app {

inline constexpr const char* kKeptCatalogueFileName = "catalogue-cache.json";

std::filesystem::path keptCataloguePath();

// Replaces the kept copy with `artifact`, written in the catalogue's own format. A document larger than a
// download may inflate to is not kept (it could not be read back); the older copy then stays.
Status keepCatalogue(const catalog::Artifact& artifact);

struct KeptCatalogue {
  catalog::Artifact artifact;
  // When the catalogue was made (its generated_at), else when the copy was written: RFC 3339, UTC.
  std::string keptAt;
};

// The catalogue a scan or the page works from: the service's, or the kept copy when the service's could
// not be loaded.
struct CatalogueInUse {
  std::shared_ptr<const catalog::Artifact> artifact;
  bool kept = false;      // `artifact` is the kept copy
  std::string loadError;  // with `kept`: why the service's catalogue could not be used
  std::string keptAt;     // with `kept`: `KeptCatalogue::keptAt`
};

// The kept copy, read like a download: at most the inflate cap, then `catalog::Parse`. None when the file
// is missing, unreadable, too large or not a catalogue.
std::optional<KeptCatalogue> readKeptCatalogue();

}  // namespace qrl::app

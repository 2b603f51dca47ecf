// The catalogue the service serves: published to the data folder atomically and durably, held in
// memory as one immutable value that a new build replaces whole, so no request sees half of either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl::service {

inline constexpr const char* kCatalogueFile = "curated.json";
inline constexpr const char* kCatalogueGzFile = "curated.json.gz";

struct PublishedCatalogue {
  std::string json;
  std::string gz;  // the same bytes as one gzip member, made once
  std::string jsonETag;
  std::string gzETag;
  std::int64_t publishedAt = 0;  // Unix seconds, the Last-Modified of both
  std::string generatedAt;
  std::int64_t liveProxies = 0;
  std::int64_t activeSources = 0;
};

// The published value of a document: its gzip form, strong validators, its figures. Fails when the
// bytes are not a catalogue the program would load.
Expected<std::shared_ptr<const PublishedCatalogue>> makePublished(std::string json, std::int64_t publishedAt);

using FileWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;
// Each file written whole to a temporary, synced, renamed over the old one and the folder synced.
FileWriter durableWriter();

// Writes the .gz first and the document last: the document is what counts, and a .gz that does not
// match it (a publish cut short between the two) is made anew from it when the folder is loaded.
Status publishCatalogue(const std::filesystem::path& folder, const PublishedCatalogue& catalogue,
                        const FileWriter& write = durableWriter());

// The catalogue last published to `folder`; none (a null pointer) before the first publish. A document
// that is not a catalogue is an error.
Expected<std::shared_ptr<const PublishedCatalogue>> loadPublished(const std::filesystem::path& folder,
                                                                  const FileWriter& write = durableWriter());

// Where readers find the current catalogue; replaced whole under a lock held only for the copy.
class CatalogueShelf {
 public:
  std::shared_ptr<const PublishedCatalogue> current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }
  void replace(std::shared_ptr<const PublishedCatalogue> next) {
    std::lock_guard<std::mutex> lock(mu_);
    current_.swap(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PublishedCatalogue> current_;
};

// Notices a catalogue that another process (a `build` run by cron) published to the folder, so a running
// server serves it without a restart.
class PublishedWatcher {
 public:
  explicit PublishedWatcher(std::filesystem::path folder);
  // Loads the folder's catalogue onto the shelf when its document changed since the last look; true when
  // it did. A document that cannot be loaded leaves the shelf as it is.
  bool reloadIfChanged(CatalogueShelf& shelf);

 private:
  const std::filesystem::path folder_;
  std::int64_t seenMtimeNs_ = -1;
  std::int64_t seenSize_ = -1;
  std::int64_t seenInode_ = -1;
  bool look();  // true when the document differs from what was seen last
};

// A strong entity tag from the SHA-256 of the bytes.
std::string strongETag(std::string_view bytes);

}  // namespace qrl::service

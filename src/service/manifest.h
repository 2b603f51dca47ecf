// The update manifest: written by `quorrel-service release`, served at /appcast.json by a running
// server, which notices a new release without a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace qrl::service {

inline constexpr const char* kManifestFile = "appcast.json";

struct Release {
  std::string version;
  std::string url;
  std::string notes;
  bool mandatory = false;
};

// Checks that the program would read the release as written (a version it can compare, a download page
// it would open) and publishes it atomically. Errors: "release: ...".
Status publishRelease(const std::filesystem::path& folder, const Release& release);

struct ServedManifest {
  std::string body;
  std::string etag;
  std::int64_t modified = 0;  // Unix seconds
};

// The manifest as last published, re-read when the file changed (checked at most once a second).
class ManifestShelf {
 public:
  explicit ManifestShelf(std::filesystem::path folder) : file_(std::move(folder) / kManifestFile) {}
  // None before the first release.
  std::shared_ptr<const ServedManifest> current();

 private:
  const std::filesystem::path file_;
  std::mutex mu_;
  std::shared_ptr<const ServedManifest> current_;
  std::int64_t lastLook_ = -1;  // steady seconds
  std::int64_t seenMtimeNs_ = -1;
  std::int64_t seenSize_ = -1;
};

}  // namespace qrl::service

#include "service/published.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/gzip.h"
#include "catalog/artifact.h"
#include "config/storage.h"
#include "service/read_file.h"

namespace qrl::service {
namespace fs = std::filesystem;
namespace {

// Far above any real catalogue; a larger file in the folder is not ours.
constexpr std::size_t kMaxCatalogueFileBytes = 64u << 20;

}  // namespace

std::string strongETag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

Expected<std::shared_ptr<const PublishedCatalogue>> makePublished(std::string json,
                                                                  std::int64_t publishedAt) {
  auto parsed = catalog::Parse(json);
  if (!parsed) return Error::wrapping("catalogue: " + parsed.error().message(), parsed.error());
  auto p = std::make_shared<PublishedCatalogue>();
  p->gz = gzipCompress(json);
  p->jsonETag = strongETag(json);
  p->gzETag = strongETag(p->gz);
  p->json = std::move(json);
  p->publishedAt = publishedAt;
  p->generatedAt = parsed->GeneratedAt;
  p->liveProxies = parsed->TotalActiveProxies;
  p->activeSources = std::count_if(parsed->Sources.begin(), parsed->Sources.end(),
                                   [](const catalog::Source& s) { return s.Status == "active"; });
  return std::shared_ptr<const PublishedCatalogue>(std::move(p));
}

FileWriter durableWriter() {
  return [](const fs::path& path, std::string_view bytes) {
    return config::writeFileAtomic(path, bytes, config::kDocumentMode);
  };
}

Status publishCatalogue(const fs::path& folder, const PublishedCatalogue& catalogue,
                        const FileWriter& write) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error("publish: create " + folder.string() + ": " + ec.message());
  if (Status s = write(folder / kCatalogueGzFile, catalogue.gz); !s) {
    return Error::wrapping("publish: " + s.error().message(), s.error());
  }
  if (Status s = write(folder / kCatalogueFile, catalogue.json); !s) {
    return Error::wrapping("publish: " + s.error().message(), s.error());
  }
  return {};
}

Expected<std::shared_ptr<const PublishedCatalogue>> loadPublished(const fs::path& folder,
                                                                  const FileWriter& write) {
  auto json = readFileIfPresent(folder / kCatalogueFile, kMaxCatalogueFileBytes);
  if (!json) return json.error();
  if (!*json) return std::shared_ptr<const PublishedCatalogue>();
  struct stat st {};
  std::int64_t modified = 0;
  if (::stat((folder / kCatalogueFile).c_str(), &st) == 0) modified = static_cast<std::int64_t>(st.st_mtime);
  auto published = makePublished(std::move(**json), modified);
  if (!published) return published.error();
  // The .gz on disk is only a copy for whoever reads the folder; what is served is made from the
  // document. A copy that does not match it is written again.
  auto gz = readFileIfPresent(folder / kCatalogueGzFile, kMaxCatalogueFileBytes);
  bool matches = false;
  if (gz && *gz) {
    bool tooLarge = false;
    auto inflated = gunzip(**gz, kMaxCatalogueFileBytes, &tooLarge);
    matches = inflated && !tooLarge && *inflated == (*published)->json;
  }
  if (!matches) {
    if (Status s = write(folder / kCatalogueGzFile, (*published)->gz); !s) return s.error();
  }
  return published;
}

PublishedWatcher::PublishedWatcher(fs::path folder) : folder_(std::move(folder)) {
  look();
}

bool PublishedWatcher::look() {
  struct stat st {};
  std::int64_t mtime = -1, size = -1, inode = -1;
  if (::stat((folder_ / kCatalogueFile).c_str(), &st) == 0) {
    mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    size = static_cast<std::int64_t>(st.st_size);
    inode = static_cast<std::int64_t>(st.st_ino);  // every publish renames a new file into place
  }
  const bool changed = mtime != seenMtimeNs_ || size != seenSize_ || inode != seenInode_;
  seenMtimeNs_ = mtime;
  seenSize_ = size;
  seenInode_ = inode;
  return changed;
}

bool PublishedWatcher::reloadIfChanged(CatalogueShelf& shelf) {
  if (!look()) return false;
  auto loaded = loadPublished(folder_);
  if (!loaded || !*loaded) return false;
  const auto current = shelf.current();
  if (current && current->jsonETag == (*loaded)->jsonETag) return false;  // our own publish
  shelf.replace(*loaded);
  return true;
}

}  // namespace qrl::service

#include "service/manifest.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/json_doc.h"
#include "config/storage.h"
#include "service/published.h"
#include "update/update_check.h"
#include "update/version.h"

namespace qrl::service {
namespace fs = std::filesystem;

namespace {
// A manifest larger than the program reads would be cut and refused by every copy of it.
constexpr std::int64_t kMaxServedManifestBytes = static_cast<std::int64_t>(update::kMaxManifestBytes);
}  // namespace

Status publishRelease(const fs::path& folder, const Release& release) {
  if (!update::parseVersion(release.version))
    return Error("release: version " + release.version + " is not a version");
  if (!update::isBrowsableURL(release.url) || release.url.rfind("https://", 0) != 0) {
    return Error("release: url must be an https address");
  }
  Json m = Json::object();
  m["version"] = release.version;
  m["url"] = release.url;
  if (!release.notes.empty()) m["notes"] = release.notes;
  m["mandatory"] = release.mandatory;
  const std::string body = jsonDocument(m);
  if (body.size() > update::kMaxManifestBytes) return Error("release: manifest exceeds 65536 bytes");
  // Read back as the program reads it, so a release is never published that copies cannot use.
  const update::CheckUpdateResult read = update::readManifest(body);
  if (!read.Err.empty()) return Error("release: " + read.Err);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error("release: create " + folder.string() + ": " + ec.message());
  if (Status s = config::writeFileAtomic(folder / kManifestFile, body, config::kDocumentMode); !s) {
    return Error::wrapping("release: " + s.error().message(), s.error());
  }
  return {};
}

std::shared_ptr<const ServedManifest> ManifestShelf::current() {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(mu_);
  if (now == lastLook_) return current_;
  lastLook_ = now;
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    current_.reset();
    seenMtimeNs_ = seenSize_ = -1;
    return current_;
  }
  const std::int64_t mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (mtimeNs == seenMtimeNs_ && st.st_size == seenSize_) return current_;
  if (st.st_size > kMaxServedManifestBytes) return current_;
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return current_;
  auto next = std::make_shared<ServedManifest>();
  next->body = bytes.str();
  next->etag = strongETag(next->body);
  next->modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  current_ = std::move(next);
  seenMtimeNs_ = mtimeNs;
  seenSize_ = st.st_size;
  return current_;
}

}  // namespace qrl::service

#include "service/guide_files.h"

#include "service/read_file.h"

namespace qrl::service {
namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t kMaxGuideFileBytes = 8u << 20;

std::string typeOf(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return {};
}
}  // namespace

std::map<std::string, GuideFile> loadGuide(const fs::path& folder) {
  std::map<std::string, GuideFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileError;
    if (!it->is_regular_file(fileError) || it->file_size(fileError) > kMaxGuideFileBytes) continue;
    const std::string type = typeOf(it->path());
    if (type.empty()) continue;
    auto bytes = readFileIfPresent(it->path(), kMaxGuideFileBytes);
    if (!bytes || !*bytes) continue;
    GuideFile f;
    f.contentType = type;
    f.bytes = std::move(**bytes);
    f.etag = strongETag(f.bytes);
    files.emplace("/" + it->path().filename().string(), std::move(f));
  }
  return files;
}

}  // namespace qrl::service

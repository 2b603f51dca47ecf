#include "config/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "base/format.h"
#include "base/strings.h"

namespace qrl::config {
namespace {

namespace fs = std::filesystem;

fs::path homeRelative(const char* xdgVariable, const char* fallback) {
  if (const char* v = std::getenv(xdgVariable); v != nullptr && v[0] == '/') return fs::path(v) / "Quorrel";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / fallback / "Quorrel";
  }
  return fs::path(".") / "Quorrel";
}

Error osError(std::string_view op, const fs::path& path, int err) {
  return errorf("%s %s: %s", {op, path.string(), errnoText(err)});
}

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

// Larger documents are not ours: leave them where they are rather than read them into memory.
constexpr off_t kMaxDocumentBytes = 512LL << 20;

}  // namespace

fs::path configDir() {
  return homeRelative("XDG_CONFIG_HOME", ".config");
}

fs::path dataDir() {
  return homeRelative("XDG_DATA_HOME", ".local/share");
}

namespace {

// Flushes a folder's entries (a rename or link into it) to stable storage.
Status syncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return osError("sync", dir, err);
  return {};
}

// A complete temporary file beside `path`, with its mode set and its bytes on stable storage. The
// mode is set on the descriptor, never by path, so a name swapped meanwhile changes nothing else.
Expected<std::unique_ptr<TempFile>> writeTemp(const fs::path& path, std::string_view bytes, fs::perms mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errorf("mkdir %s: %s", {dir.string(), ec.message()});

  thread_local std::mt19937_64 rng(std::random_device{}());
  int fd = -1;
  fs::path tmp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / (".tmp-" + std::to_string(rng() % 10'000'000'000ULL));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return osError("open", tmp, errno);
  }
  if (fd < 0) return osError("open", tmp, EEXIST);
  auto file = std::make_unique<TempFile>(fd, tmp);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file->fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", tmp, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(file->fd(), static_cast<mode_t>(mode)) != 0) return osError("chmod", tmp, errno);
  // Without this a crash soon after the rename can leave an empty document under the old name.
  if (::fsync(file->fd()) != 0) return osError("sync", tmp, errno);
  if (file->close() != 0) return osError("close", tmp, errno);
  return file;
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto file = writeTemp(path, bytes, mode);
  if (!file) return file.error();
  if (::rename((*file)->path().c_str(), path.c_str()) != 0) return osError("rename", (*file)->path(), errno);
  (*file)->release();
  return syncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

Expected<bool> createFileAtomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto file = writeTemp(path, bytes, mode);
  if (!file) return file.error();
  // The temporary file is removed either way; the link is the document.
  if (::link((*file)->path().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return osError("link", path, errno);
  }
  if (Status synced = syncFolder(path.has_parent_path() ? path.parent_path() : fs::path(".")); !synced)
    return synced.error();
  return true;
}

namespace {

// The whole file, or none when it is missing, unreadable, not a regular file or too large.
std::optional<std::string> readDocumentText(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  TempFile file(fd, {});  // closes the descriptor; nothing to remove
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDocumentBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

void setAside(const fs::path& path) {
  std::error_code ec;
  fs::rename(path, fs::path(path.string() + ".bad"), ec);
}

}  // namespace

bool readConfig(const fs::path& path, const std::function<bool(const Json&)>& decode) {
  const auto text = readDocumentText(path);
  if (!text) return false;
  auto doc = parseJson(*text);
  if (doc && decode(*doc)) return true;
  setAside(path);
  return false;
}

bool readSortedConfig(const fs::path& path, const std::function<bool(const SortedJson&)>& decode) {
  const auto text = readDocumentText(path);
  if (!text) return false;
  auto doc = parseSortedJson(*text);
  if (doc && decode(*doc)) return true;
  setAside(path);
  return false;
}

}  // namespace qrl::config

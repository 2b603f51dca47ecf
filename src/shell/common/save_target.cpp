#include "shell/common/save_target.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qrl::shell {

namespace fs = std::filesystem;

fs::path uniqueSavePath(const fs::path& dir, std::string_view proposedName) {
  std::string name = fs::path(std::string(proposedName)).filename().string();
  if (name.empty() || name == "." || name == "..") name = "export.txt";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string stem = fs::path(name).stem().string();
  const std::string ext = fs::path(name).extension().string();
  fs::path candidate = dir / name;
  for (int n = 1; n < 100000; ++n) {
    // Creating the file claims the name, so concurrent saves never pick the same one.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return candidate;  // the writer reports why the folder is unusable
    candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
  }
  return candidate;
}

fs::path defaultDownloadDir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && dir[0] != '\0') {
    return dir;
  }
  return fs::path(g_get_home_dir()) / "Downloads";
}

}  // namespace qrl::shell

#include "shell/common/save_target.h"

#include <glib.h>

#include <cstdlib>

namespace qrl::shell {

namespace fs = std::filesystem;

fs::path uniqueSavePath(const fs::path& dir, std::string_view proposedName) {
  std::string name = fs::path(std::string(proposedName)).filename().string();
  if (name.empty() || name == "." || name == "..") name = "export.txt";
  const fs::path first = dir / name;
  std::error_code ec;
  if (!fs::exists(first, ec)) return first;
  const std::string stem = fs::path(name).stem().string();
  const std::string ext = fs::path(name).extension().string();
  for (int n = 1;; ++n) {
    const fs::path candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!fs::exists(candidate, ec)) return candidate;
  }
}

fs::path defaultDownloadDir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && dir[0] != '\0') {
    return dir;
  }
  return fs::path(g_get_home_dir()) / "Downloads";
}

}  // namespace qrl::shell

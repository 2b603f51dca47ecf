// Where a headless shell saves a file it is asked to save: a folder given on the command line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qrl::shell {

// `dir` joined with the proposed file name (its last path component only, so a name cannot leave the
// folder), with " (N)" put before the extension when that name is taken. The file is created empty to
// claim the name.
std::filesystem::path uniqueSavePath(const std::filesystem::path& dir, std::string_view proposedName);

// The user's download folder: the desktop's configured one, else ~/Downloads.
std::filesystem::path defaultDownloadDir();

}  // namespace qrl::shell

// The user guide's files, read once from a folder and served by path.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "service/routes.h"

namespace qrl::service {

// Every regular file of a known type directly in `folder`, keyed "/<name>"; nothing for a missing folder.
std::map<std::string, GuideFile> loadGuide(const std::filesystem::path& folder);

}  // namespace qrl::service

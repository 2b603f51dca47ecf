// Starting with the user's session: an XDG autostart entry that runs this executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl::config {

// $XDG_CONFIG_HOME (else ~/.config) / autostart / quorrel.desktop.
std::filesystem::path autostartEntryPath();

// The desktop entry text that launches `executable`; fails for a path that cannot be written safely
// into one (control characters).
Expected<std::string> autostartEntry(std::string_view executable);

// On: writes the entry for the running executable. Off: removes it, ignoring a missing entry.
Status applyLaunchOnStartup(bool on);

}  // namespace qrl::config

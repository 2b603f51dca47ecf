// Starting with the user's session: an XDG autostart entry that runs this executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl::config {

// $XDG_CONFIG_HOME (else ~/.config) / autostart / quorrel.desktop.
std::filesystem::path autostartEntryPath();

// The program the entry starts. A copy installed in `installedBinDir` names the installed window program
// there, whichever installed program saved the settings and by whatever link it was started; any other
// copy (one in a build folder) names `running` itself.
std::string launchProgram(const std::filesystem::path& running, const std::filesystem::path& installedBinDir);

// The desktop entry text that launches `executable`; fails for a path that cannot be written safely
// into one (control characters).
Expected<std::string> autostartEntry(std::string_view executable);

// On: writes the entry for the running executable (its installed window program when installed). Off: removes
// it, ignoring a missing entry.
Status applyLaunchOnStartup(bool on);

}  // namespace qrl::config

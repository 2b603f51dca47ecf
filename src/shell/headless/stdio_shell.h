// quorrel-headless --stdio: calls arrive as JSON lines on standard input; replies, events and clipboard
// text leave as JSON lines on standard output.
#pragma once

#include <filesystem>

#include "app/app.h"

namespace qrl::shell {

// Runs until standard input ends and the calls still running have finished. Returns the exit status.
int runStdioShell(app::App& app, const std::filesystem::path& saveDir);

}  // namespace qrl::shell

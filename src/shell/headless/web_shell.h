// quorrel-headless --web: serves the page on 127.0.0.1 and carries the message protocol over a
// WebSocket. Every request must carry the random token printed at start (in the query, or in the cookie
// set when the page was loaded with it), name this server in Host, and come from this server's Origin
// when it names one, so that neither other users' programs nor other sites in a browser can reach it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/app.h"

namespace qrl::shell {

// Serves until SIGINT or SIGTERM. `port` 0 picks a free port. Returns the exit status.
int runWebShell(app::App& app, std::uint16_t port, const std::filesystem::path& saveDir);

}  // namespace qrl::shell

// Delivery by FTP: one session per push on the program's own sockets, passive mode only (EPSV first,
// then PASV with its address ignored), binary type, every reply and the whole push bounded in time and
// size, and the cycle's token observed throughout.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "automation/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "net/resolver.h"

namespace qrl::automation {

struct FtpOptions {
  std::chrono::milliseconds connectTimeout{15000};  // control and data connections
  std::chrono::milliseconds replyTimeout{30000};    // each reply, from the command to its last line
  std::chrono::milliseconds pushTimeout{120000};    // the whole session, QUIT included
  std::size_t maxReplyBytes = 16 * 1024;            // one reply, all its lines
  net::Resolver resolver;                           // default: the system resolver
};

// Uploads `text` to `ftpPath` on `ftpHost`. Errors: the refusals and texts of the FTP sink ("no ftp host
// set", "dial: %w", "login: %w", "stor: %w", ...); the password never appears in them.
Status ftpPush(const ContextPtr& ctx, std::string_view text, const AutomationSettings& settings,
               const FtpOptions& options = {});

// The parent folder of a remote path, cleaned, in slash form ("." when it has none).
std::string remoteParent(std::string_view path);
// The MKD paths that create `dir` level by level from the top.
std::vector<std::string> mkdirLevels(std::string_view dir);

}  // namespace qrl::automation

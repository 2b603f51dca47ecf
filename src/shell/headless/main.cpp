// quorrel-headless: the application without a window, for scripting, headless machines and tests.
//   --stdio                 JSON lines on standard input and output
//   --web [--port N]        the page on 127.0.0.1 with a WebSocket, behind a random token
//   --save-dir DIR          where "save file" requests are answered (default: the download folder)
//   --endpoints             print every built-in outside address and exit
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/endpoints.h"
#include "base/descriptors.h"
#include "base/strings.h"
#include "shell/common/save_target.h"
#include "shell/headless/stdio_shell.h"
#include "shell/headless/web_shell.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quorrel-headless --stdio [--save-dir DIR]\n"
               "       quorrel-headless --web [--port N] [--save-dir DIR]\n"
               "       quorrel-headless --endpoints\n");
  return 2;
}

// Ends the process without waiting for background tasks that did not end in time.
[[noreturn]] void endNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A thousand parallel tests need more open files than a session's usual soft limit.
  qrl::raiseDescriptorLimit();
  enum class Mode { kNone, kStdio, kWeb, kEndpoints } mode = Mode::kNone;
  long port = 0;
  std::filesystem::path saveDir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stdio") {
      mode = Mode::kStdio;
    } else if (arg == "--web") {
      mode = Mode::kWeb;
    } else if (arg == "--endpoints") {
      mode = Mode::kEndpoints;
    } else if (arg == "--port" && i + 1 < argc) {
      const auto n = qrl::parseInt(argv[++i]);
      if (!n || *n < 0 || *n > 65535) return usage();
      port = static_cast<long>(*n);
    } else if (arg == "--save-dir" && i + 1 < argc) {
      saveDir = argv[++i];
    } else {
      return usage();
    }
  }
  if (saveDir.empty()) saveDir = qrl::shell::defaultDownloadDir();

  switch (mode) {
    case Mode::kEndpoints:
      for (const std::string& e : qrl::app::builtinEndpoints())
        std::printf("%s\n", e.c_str());
      return 0;
    case Mode::kStdio: {
      qrl::app::App app;
      const int status = qrl::shell::runStdioShell(app, saveDir);
      if (!app.shutdown(qrl::app::kShutdownGrace)) endNow(status);  // a stuck task is not waited for
      return status;
    }
    case Mode::kWeb: {
      qrl::app::App app;
      const int status = qrl::shell::runWebShell(app, static_cast<std::uint16_t>(port), saveDir);
      if (!app.shutdown(qrl::app::kShutdownGrace)) endNow(status);
      return status;
    }
    case Mode::kNone:
      break;
  }
  return usage();
}

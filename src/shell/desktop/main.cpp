// quorrel: the desktop application. It reads no command line.
#include <csignal>
#include <cstdio>

#include "app/app.h"
#include "config/settings.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/single_instance.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  qrl::app::App app;
  const qrl::config::AppSettings settings = qrl::config::loadSettings();

  auto instance = qrl::shell::SingleInstance::acquire("quorrel-desktop-single-instance");
  if (!instance) {
    std::fprintf(stderr, "Error: %s\n", instance.error().message().c_str());
    return 0;
  }
  if (!instance->isPrimary()) {
    // Another copy runs: it shows its window and this one ends at once.
    (void)instance->notifyPrimary();
    return 0;
  }
  if (qrl::Status s = qrl::shell::runDesktop(app, settings, *instance); !s) {
    std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
  }
  return 0;
}

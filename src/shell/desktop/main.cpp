// quorrel: the desktop application. It reads no command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "base/descriptors.h"
#include "config/settings.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/single_instance.h"

#ifdef QRL_TEST_HOOKS
#include <atomic>
#include <thread>

namespace {

// Test builds only: with QRL_TEST_EVENT_FLOOD set, a background task streams results to the window
// without pause and records them in the check history, as a running scan does, until the window is
// gone; the desktop tests close the window in the middle of it.
class EventFlood {
 public:
  explicit EventFlood(qrl::app::App& app) {
    if (std::getenv("QRL_TEST_EVENT_FLOOD") == nullptr) return;
    thread_ = std::thread([this, &app] {
      qrl::prober::Result r;
      r.Proxy.Host = "203.0.113.77";
      r.Proxy.Port = 8080;
      r.Alive = true;
      r.Protocol = "http";
      for (std::int64_t n = 0; !stop_; ++n) {
        const qrl::store::HistoryEntry entry = app.hist().record(r);
        app.emit("scan:result", qrl::Json{{"n", n}, {"checks", entry.Checks}});
      }
    });
  }
  EventFlood(const EventFlood&) = delete;
  EventFlood& operator=(const EventFlood&) = delete;
  ~EventFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace
#endif

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // A thousand parallel tests need more open files than a desktop session's usual soft limit.
  qrl::raiseDescriptorLimit();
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
  {
#ifdef QRL_TEST_HOOKS
    EventFlood flood(app);
#endif
    if (qrl::Status s = qrl::shell::runDesktop(app, settings, *instance); !s) {
      std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
    }
  }
  // The window is gone: scans get a few seconds to wind down and the stores are written. A task that
  // does not end in that time is not waited for; the process ends still holding the instance lock, so
  // no new copy starts before the last write is done.
  if (!app.shutdown(qrl::app::kShutdownGrace)) std::_Exit(0);
  return 0;
}

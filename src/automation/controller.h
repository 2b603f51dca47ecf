// Automation: the saved settings, the scheduler that runs a cycle every interval, and the cycle itself
// (refresh, format, deliver) with the "auto:*" events that report it. The application owns one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "automation/ftp_push.h"
#include "automation/refresh.h"
#include "automation/scheduler.h"
#include "automation/settings.h"
#include "automation/sinks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_doc.h"
#include "base/task_group.h"

namespace qrl::automation {

struct AutomationServices {
  EventSink emit;
  // The window's context: the scheduler's tokens and "Run now" cycles derive from it.
  std::function<ContextPtr()> parentContext;
  std::function<RefreshOutcome(const ContextPtr& token)> recheck;
  std::function<RefreshOutcome(const ContextPtr& token)> freshScrape;
  std::function<bool()> scanBusy;
  FtpOptions ftp;
  WebhookOptions webhook;
  SchedulerClock* clock = nullptr;  // default: the monotonic clock
};

class AutomationController {
 public:
  explicit AutomationController(AutomationServices services);
  AutomationController(const AutomationController&) = delete;
  AutomationController& operator=(const AutomationController&) = delete;
  // Cancels the scheduler and every cycle, and waits for their tasks.
  ~AutomationController();

  // The settings as saved, password included (the one place it is shown).
  Json settingsJson() const;
  // Refuses line breaks and relative export paths, writes the normalised settings and applies them; on a
  // failed write the error and the scheduler left as it was. The answer leaves out the password.
  Expected<Json> save(const AutomationSettings& requested);
  // Applies the saved settings (at start-up). Disabled settings stop nothing that ran and are not
  // announced: no page is listening yet, and it reads the state with GetAutomation.
  void start();
  // Replaces the scheduler: the old one is cancelled (its cycle too); a new one starts when enabled.
  // "auto:status" says which, unless `announceStopped` is false and nothing runs.
  void apply(const AutomationSettings& settings, bool announceStopped = true);
  // One cycle at once on a task of its own, under the window's context, with the saved settings.
  void runNow();
  // The length of a scheduler minute; tests shorten it to see real ticks.
  void setMinute(Clock::duration minute);

  // Cancels everything and waits at most `timeout` for the tasks; true when they ended.
  bool shutdown(Clock::duration timeout);
  bool waitIdle(const ContextPtr& ctx, Clock::duration timeout) { return tasks_.waitIdle(ctx, timeout); }

  // One cycle on the calling thread (the scheduler's and "Run now"'s task body).
  void runCycle(const ContextPtr& token, const AutomationSettings& settings);

 private:
  ContextPtr parent() const;
  // False when the token ended before every enabled sink had its turn.
  bool deliver(const ContextPtr& token, const AutomationSettings& settings, std::size_t count,
               const std::string& text);

  AutomationServices services_;
  mutable std::mutex mu_;  // guards the fields below; never held across a cycle, an event or a wait
  std::function<void()> cancelScheduler_;
  std::vector<std::weak_ptr<Context>> runNowTokens_;
  bool cycleRunning_ = false;
  bool shuttingDown_ = false;
  Clock::duration minute_ = std::chrono::minutes(1);

  TaskGroup tasks_;  // declared last: joined before the rest goes
};

// The local time in RFC 3339 form with whole seconds and its offset ("Z" for UTC).
std::string localTimestamp();

}  // namespace qrl::automation

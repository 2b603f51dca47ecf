#include "automation/scheduler.h"

#include <algorithm>

namespace qrl::automation {
namespace {

class SteadySchedulerClock final : public SchedulerClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  bool sleepUntil(const ContextPtr& token, Clock::time_point deadline) override {
    for (;;) {
      if (token->done()) return false;
      const Clock::time_point current = Clock::now();
      if (current >= deadline) return true;
      // `sleepFor` may end early on a context deadline; loop until the wall of the tick is reached.
      (void)token->sleepFor(deadline - current);
    }
  }
};

}  // namespace

SchedulerClock& steadySchedulerClock() {
  static SteadySchedulerClock clock;
  return clock;
}

Clock::duration timerInterval(std::int64_t minutes, Clock::duration minute) {
  if (minute <= Clock::duration::zero()) minute = std::chrono::minutes(1);
  const std::int64_t most = kMaxTimerInterval / minute;  // whole minutes that fit, overflow-free
  const std::int64_t clamped = std::clamp<std::int64_t>(minutes, 1, std::max<std::int64_t>(1, most));
  return minute * clamped;
}

void runSchedule(const ContextPtr& token, Clock::duration interval, SchedulerClock& clock,
                 const std::function<void()>& cycle) {
  if (interval <= Clock::duration::zero()) interval = std::chrono::minutes(1);
  Clock::time_point next = clock.now() + interval;
  for (;;) {
    if (!clock.sleepUntil(token, next)) return;
    cycle();
    if (token->done()) return;
    const Clock::time_point after = clock.now();
    next += interval;
    if (next <= after) {
      // Ticks missed while the cycle ran: one cycle now, then back on the original phase.
      const auto missed = (after - next) / interval + 1;
      next += interval * missed;
      cycle();
      if (token->done()) return;
    }
  }
}

}  // namespace qrl::automation

// The periodic schedule of automation cycles: the first cycle one full interval after the start, ticks
// that fall inside a long cycle collapsed into at most one cycle at once, and nothing running between
// ticks. Time comes from a clock the tests can replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"

namespace qrl::automation {

// The longest interval the timer is asked to wait; a longer stored interval is waited as this one.
inline constexpr Clock::duration kMaxTimerInterval = std::chrono::hours(24 * 366);

class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  virtual Clock::time_point now() const = 0;
  // Waits until `deadline`; false when `token` ended the wait first.
  virtual bool sleepUntil(const ContextPtr& token, Clock::time_point deadline) = 0;
};

// The monotonic clock, waiting on the token.
SchedulerClock& steadySchedulerClock();

// `minutes` of `minute` each, at least one `minute` and at most `kMaxTimerInterval`.
Clock::duration timerInterval(std::int64_t minutes, Clock::duration minute);

// Runs `cycle` every `interval` on the calling thread until `token` ends. The phase is kept from the
// start; when a cycle outlasts one or more ticks, one cycle follows at once and the missed ticks are
// dropped.
void runSchedule(const ContextPtr& token, Clock::duration interval, SchedulerClock& clock,
                 const std::function<void()>& cycle);

}  // namespace qrl::automation

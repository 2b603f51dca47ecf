#include "automation/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fixtures.h"

namespace qrl::automation {
namespace {

using std::chrono::minutes;

// Time moves only when the test says so; a sleeper wakes when it reaches its deadline or its token ends.
class ManualClock final : public SchedulerClock {
 public:
  Clock::time_point now() const override {
    const std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  bool sleepUntil(const ContextPtr& token, Clock::time_point deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++sleepers_;
    changed_.notify_all();
    for (;;) {
      if (token->done()) {
        --sleepers_;
        return false;
      }
      if (now_ >= deadline) {
        --sleepers_;
        return true;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  void advance(Clock::duration by) {
    const std::lock_guard<std::mutex> lock(mu_);
    now_ += by;
    changed_.notify_all();
  }
  // Waits until the schedule is asleep again (the cycle it may have started is over).
  bool waitAsleep() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return sleepers_ > 0; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Clock::time_point now_{};
  int sleepers_ = 0;
};

struct Schedule {
  ManualClock clock;
  ContextPtr token = Context::withCancel(Context::background());
  std::atomic<int> cycles{0};
  std::function<void()> duringCycle;
  std::thread thread;

  void start(Clock::duration interval) {
    thread = std::thread([this, interval] {
      runSchedule(token, interval, clock, [this] {
        ++cycles;
        if (duringCycle) duringCycle();
      });
    });
    EXPECT_TRUE(clock.waitAsleep());
  }
  // Advances, then lets the schedule run what became due and fall asleep again.
  void advance(Clock::duration by) {
    clock.advance(by);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(clock.waitAsleep());
  }
  ~Schedule() {
    token->cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST(Scheduler, FirstCycleComesOneFullIntervalAfterTheStart) {
  Schedule s;
  s.start(minutes(15));
  EXPECT_EQ(s.cycles, 0);
  s.advance(minutes(14));
  EXPECT_EQ(s.cycles, 0);
  s.advance(minutes(1));
  EXPECT_EQ(s.cycles, 1);
  s.advance(minutes(15));
  EXPECT_EQ(s.cycles, 2);
}

TEST(Scheduler, ALongCycleIsFollowedByAtMostOneCycleAtOnce) {
  Schedule s;
  bool first = true;
  // The first cycle takes three and a half intervals.
  s.duringCycle = [&] {
    if (std::exchange(first, false)) s.clock.advance(minutes(35));
  };
  s.start(minutes(10));
  s.advance(minutes(10));
  EXPECT_EQ(s.cycles, 2);  // the long one, then exactly one more at once
  // Back on the original phase: the next tick is at 50 minutes from the start (now is 45).
  s.advance(minutes(4));
  EXPECT_EQ(s.cycles, 2);
  s.advance(minutes(1));
  EXPECT_EQ(s.cycles, 3);
}

TEST(Scheduler, CancellingTheTokenEndsTheScheduleWithoutACycle) {
  Schedule s;
  s.start(minutes(5));
  s.token->cancel();
  s.thread.join();
  s.clock.advance(minutes(60));
  EXPECT_EQ(s.cycles, 0);
}

TEST(Scheduler, TimerIntervalIsClampedForTheTimerOnly) {
  EXPECT_EQ(timerInterval(15, minutes(1)), minutes(15));
  EXPECT_EQ(timerInterval(0, minutes(1)), minutes(1));
  EXPECT_EQ(timerInterval(std::numeric_limits<std::int64_t>::max(), minutes(1)),
            std::chrono::duration_cast<minutes>(kMaxTimerInterval));
  EXPECT_EQ(timerInterval(15, std::chrono::milliseconds(20)), std::chrono::milliseconds(300));
}

TEST(Scheduler, RealClockTicksWithAShortMinute) {
  const ContextPtr token = Context::withCancel(Context::background());
  std::atomic<int> cycles{0};
  std::thread t(
      [&] { runSchedule(token, std::chrono::milliseconds(40), steadySchedulerClock(), [&] { ++cycles; }); });
  EXPECT_TRUE(testing::waitFor([&] { return cycles >= 3; }, std::chrono::seconds(10)));
  token->cancel();
  t.join();
}

}  // namespace
}  // namespace qrl::automation

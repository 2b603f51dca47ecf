// Background tasks that their owner waits for.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qrl {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitsForEveryTaskAndReapsFinishedThreads) {
  std::atomic<int> done{0};
  {
    TaskGroup group;
    const auto release = Context::withCancel(Context::background());
    for (int i = 0; i < 20; ++i)
      group.spawn([&done, release] {
        release->sleepFor(10s);  // until released
        ++done;
      });
    EXPECT_EQ(group.running(), 20u);
    EXPECT_FALSE(group.waitIdle(Context::background(), 50ms));
    release->cancel();
    EXPECT_TRUE(group.waitIdle(Context::background(), 10s));
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(done.load(), 20);
    group.spawn([&] { ++done; });  // joins the finished threads on the way
  }                                // the destructor waits for the last one
  EXPECT_EQ(done.load(), 21);
}

TEST(TaskGroupTest, WaitIdleEndsWithItsContext) {
  TaskGroup group;
  const auto release = Context::withCancel(Context::background());
  group.spawn([release] { release->sleepFor(10s); });
  const auto caller = Context::withTimeout(Context::background(), 100ms);
  EXPECT_FALSE(group.waitIdle(caller, 10s));
  release->cancel();
}

}  // namespace
}  // namespace qrl

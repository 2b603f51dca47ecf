// Background tasks that their owner waits for.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/thread_start.h"

namespace qrl {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitsForEveryTaskAndReapsFinishedThreads) {
  std::atomic<int> done{0};
  {
    TaskGroup group;
    const auto release = Context::withCancel(Context::background());
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(group.spawn([&done, release] {
        release->sleepFor(10s);  // until released
        ++done;
      }));
    EXPECT_EQ(group.running(), 20u);
    EXPECT_FALSE(group.waitIdle(Context::background(), 50ms));
    release->cancel();
    EXPECT_TRUE(group.waitIdle(Context::background(), 10s));
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(done.load(), 20);
    ASSERT_TRUE(group.spawn([&] { ++done; }));  // joins the finished threads on the way
  }                                             // the destructor waits for the last one
  EXPECT_EQ(done.load(), 21);
}

TEST(TaskGroupTest, WaitIdleEndsWithItsContext) {
  TaskGroup group;
  const auto release = Context::withCancel(Context::background());
  ASSERT_TRUE(group.spawn([release] { release->sleepFor(10s); }));
  const auto caller = Context::withTimeout(Context::background(), 100ms);
  EXPECT_FALSE(group.waitIdle(caller, 10s));
  release->cancel();
}

// A refused thread is reported to the caller, a throwing task ends alone, and the group stays usable.
TEST(TaskGroupTest, RefusedThreadsAndThrowingTasksLeaveTheGroupUsable) {
  std::atomic<int> done{0};
  TaskGroup group;
  limitThreadStartsForTesting(0);
  EXPECT_FALSE(group.spawn([&] { ++done; }));
  limitThreadStartsForTesting(-1);
  ASSERT_TRUE(group.spawn([] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(group.spawn([&] { ++done; }));
  EXPECT_TRUE(group.waitIdle(Context::background(), 10s));
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace qrl

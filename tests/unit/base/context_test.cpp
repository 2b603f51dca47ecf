#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qrl {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto root = Context::background();
  auto parent = Context::withCancel(root);
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withTimeout(child, 1h);
  child->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(child->done());
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(root->done());
  ASSERT_TRUE(grandchild->err().has_value());
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
  EXPECT_TRUE(grandchild->err()->is(ErrorKind::kCanceled));
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto parent = Context::withTimeout(Context::background(), 30ms);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline().has_value());
  EXPECT_LE(*child->deadline(), *parent->deadline());
  EXPECT_FALSE(child->sleepFor(1h));  // cut short by the inherited deadline
  EXPECT_TRUE(child->done());
  EXPECT_EQ(child->err()->message(), "context deadline exceeded");
  EXPECT_TRUE(child->err()->is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, HooksRunOnceAndUnregister) {
  auto ctx = Context::withCancel(Context::background());
  int ran = 0, removed = 0;
  CancelHook keep = ctx->onCancel([&] { ++ran; });
  {
    CancelHook gone = ctx->onCancel([&] { ++removed; });
  }
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  CancelHook after = ctx->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(Context, CancelWakesSleeperAndWaiterOnOtherThreads) {
  auto ctx = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> sleeperWoke{false}, waiterWoke{false};
  std::thread sleeper([&] {
    EXPECT_FALSE(ctx->sleepFor(1h));
    sleeperWoke = true;
  });
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(ctx->waitFor(lock, cv, 1h, [] { return false; }));
    waiterWoke = true;
  });
  std::this_thread::sleep_for(20ms);
  ctx->cancel();
  sleeper.join();
  waiter.join();
  EXPECT_TRUE(sleeperWoke);
  EXPECT_TRUE(waiterWoke);
}

TEST(Context, WaitForSeesConditionAndTimeout) {
  auto ctx = Context::background();
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(ctx->waitFor(lock, cv, 10s, [&] { return ready; }));
    EXPECT_FALSE(ctx->waitFor(lock, cv, 5ms, [] { return false; }));
  }
  setter.join();
}

// Children made and dropped in a loop must not accumulate in a long-lived parent: each one's
// registration leaves with it.
TEST(Context, DroppedChildrenLeaveNothingInTheParent) {
  auto parent = Context::withCancel(Context::background());
  EXPECT_EQ(parent->pendingHooks(), 0u);
  {
    auto child = Context::withTimeout(parent, 1s);
    auto other = Context::withCancel(parent);
    EXPECT_EQ(parent->pendingHooks(), 2u);
  }
  EXPECT_EQ(parent->pendingHooks(), 0u);
  for (int i = 0; i < 10000; ++i) {
    auto child = Context::withTimeout(parent, 1s);
    auto grandchild = Context::withCancel(child);
  }
  EXPECT_EQ(parent->pendingHooks(), 0u);
  auto kept = Context::withCancel(parent);
  EXPECT_EQ(parent->pendingHooks(), 1u);
}

// Cancelling a parent while children come and go on other threads is safe, reaches every child made
// after it, and leaves no registration behind.
TEST(Context, ShortLivedChildrenUnderConcurrentCancel) {
  auto parent = Context::withCancel(Context::background());
  std::atomic<bool> cancelled{false};
  std::atomic<int> threadsThatSawIt{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Runs until a child made after the cancel has been seen done, or gives up after a while.
      const auto giveUp = Clock::now() + 10s;
      while (Clock::now() < giveUp) {
        const bool after = cancelled;
        auto child = Context::withTimeout(parent, 1s);
        auto grandchild = Context::withCancel(child);
        if (after) {
          if (grandchild->done()) ++threadsThatSawIt;
          break;
        }
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  parent->cancel();
  cancelled = true;
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(threadsThatSawIt, 4);
  auto after = Context::withCancel(parent);
  EXPECT_TRUE(after->done());
  EXPECT_EQ(parent->pendingHooks(), 0u);  // a done parent keeps no hook for a new child
}

}  // namespace
}  // namespace qrl

namespace qrl {
namespace {

// Waiting on an already-cancelled context returns at once instead of deadlocking on the caller's lock.
TEST(Context, WaitOnCancelledContextReturnsAtOnce) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(ctx->waitFor(lock, cv, std::chrono::hours(1), [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace qrl

// Coroutine tasks: values through nested awaits, a body that throws, and a detached task whose receiver
// runs only after the task's frame (and what it holds) is gone.
#include "base/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qrl {
namespace {

// Where suspended coroutines wait for someone to resume them; safe to use from two threads.
class Parking {
 public:
  void put(std::coroutine_handle<> h) {
    const std::lock_guard<std::mutex> lock(mu_);
    parked_.push_back(h);
  }
  std::optional<std::coroutine_handle<>> take() {
    const std::lock_guard<std::mutex> lock(mu_);
    if (parked_.empty()) return std::nullopt;
    const auto h = parked_.back();
    parked_.pop_back();
    return h;
  }
  std::size_t size() {
    const std::lock_guard<std::mutex> lock(mu_);
    return parked_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::coroutine_handle<>> parked_;
};

struct Park {
  Parking* parked;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { parked->put(h); }
  void await_resume() const noexcept {}
};

Task<int> twice(int n, Parking* parked) {
  co_await Park{parked};
  co_return n * 2;
}

Task<std::string> sumOfTwice(Parking* parked) {
  const int a = co_await twice(1, parked);
  const int b = co_await twice(20, parked);
  co_return std::to_string(a + b);
}

Task<int> throws(Parking* parked) {
  co_await Park{parked};
  throw std::runtime_error("out of luck");
}

Task<int> catches(Parking* parked) {
  try {
    co_return co_await throws(parked);
  } catch (const std::runtime_error&) {
    co_return -1;
  }
}

TEST(Task, NestedAwaitsResumedFromElsewhereGiveTheirValue) {
  Parking parked;
  std::optional<std::string> got;
  bool ended = false;
  startDetached(sumOfTwice(&parked), [&](std::optional<std::string> v) {
    got = std::move(v);
    ended = true;
  });
  // Each wait hands the coroutine over; resuming it on another thread carries it on there.
  for (int step = 0; step < 2; ++step) {
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_FALSE(ended);
    const auto h = *parked.take();
    std::thread([h] { h.resume(); }).join();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(got, "42");
}

TEST(Task, AnExceptionReachesTheAwaiterOrEndsADetachedTaskWithoutValue) {
  Parking parked;
  std::optional<int> caught;
  startDetached(catches(&parked), [&](std::optional<int> v) { caught = v; });
  ASSERT_EQ(parked.size(), 1u);
  parked.take()->resume();
  EXPECT_EQ(caught, -1);

  bool ended = false;
  std::optional<int> uncaught = 7;
  startDetached(throws(&parked), [&](std::optional<int> v) {
    uncaught = v;
    ended = true;
  });
  ASSERT_EQ(parked.size(), 1u);
  parked.take()->resume();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(uncaught.has_value());
}

Task<int> holds(std::shared_ptr<int> held, Parking* parked) {
  co_await Park{parked};
  co_return *held;
}

TEST(Task, ADetachedTaskReleasesItsFrameBeforeItsReceiverRuns) {
  Parking parked;
  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> watch = held;
  long usersAtEnd = -1;
  std::optional<int> got;
  startDetached(holds(std::move(held), &parked), [&](std::optional<int> v) {
    usersAtEnd = watch.use_count();
    got = v;
  });
  ASSERT_EQ(parked.size(), 1u);
  parked.take()->resume();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(usersAtEnd, 0);  // the receiver may release what the task used
}

TEST(Task, RunToEndWaitsForATaskFinishedOnAnotherThread) {
  Parking parked;
  std::thread resumer([&] {
    // runToEnd parks the task before it waits; resume it from here each time it has.
    for (int i = 0; i < 2; ++i) {
      std::optional<std::coroutine_handle<>> h;
      while (!(h = parked.take()))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      h->resume();
    }
  });
  EXPECT_EQ(runToEnd(sumOfTwice(&parked)), "42");
  resumer.join();
}

}  // namespace
}  // namespace qrl

#include "service/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qrl::service {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A fixed start, so every time point of a test is explicit.
const Clock::time_point t0 = Clock::time_point() + 1000h;

int allowedOf(RateLimiter& limiter, const std::string& client, int attempts, Clock::time_point at) {
  int allowed = 0;
  for (int i = 0; i < attempts; ++i)
    allowed += limiter.allow(client, at) ? 1 : 0;
  return allowed;
}

TEST(RateLimiter, CountsPerClientWithinTheWindow) {
  RateLimiter limiter(3, 60s);
  EXPECT_EQ(allowedOf(limiter, "198.51.100.7", 5, t0), 3);
  // Refusals are not counted: the client is free again once its allowed events have left the window.
  EXPECT_FALSE(limiter.allow("198.51.100.7", t0 + 59s));
  EXPECT_EQ(allowedOf(limiter, "198.51.100.7", 5, t0 + 60s), 3);
}

TEST(RateLimiter, WindowSlides) {
  RateLimiter limiter(2, 10s);
  ASSERT_TRUE(limiter.allow("c", t0));
  ASSERT_TRUE(limiter.allow("c", t0 + 6s));
  EXPECT_FALSE(limiter.allow("c", t0 + 9s));
  // The event at t0 leaves at t0 + 10s, the one at t0 + 6s only at t0 + 16s.
  EXPECT_TRUE(limiter.allow("c", t0 + 10s));
  EXPECT_FALSE(limiter.allow("c", t0 + 15s));
  EXPECT_TRUE(limiter.allow("c", t0 + 16s));
  EXPECT_FALSE(limiter.allow("c", t0 + 16s));
  // A time point earlier than the last one (another thread read the clock first) leaves the window at
  // its own time, not behind the later one.
  ASSERT_TRUE(limiter.allow("d", t0 + 20s));
  ASSERT_TRUE(limiter.allow("d", t0 + 12s));
  EXPECT_FALSE(limiter.allow("d", t0 + 21s));
  EXPECT_TRUE(limiter.allow("d", t0 + 22s));
}

TEST(RateLimiter, ClientsAreIndependent) {
  RateLimiter limiter(1, 3600s);
  EXPECT_TRUE(limiter.allow("192.0.2.1", t0));
  EXPECT_FALSE(limiter.allow("192.0.2.1", t0));
  EXPECT_TRUE(limiter.allow("192.0.2.10", t0));
  EXPECT_TRUE(limiter.allow("2001:db8::1", t0));
  EXPECT_FALSE(limiter.allow("192.0.2.10", t0 + 1s));
  EXPECT_EQ(limiter.trackedClients(), 3u);
}

// Beyond the bound the least recently seen client is forgotten, and comes back with a clean slate.
TEST(RateLimiter, EvictionKeepsMemoryBounded) {
  RateLimiter limiter(1, 3600s, 3);
  for (const char* c : {"a", "b", "c"})
    ASSERT_TRUE(limiter.allow(c, t0));
  EXPECT_FALSE(limiter.allow("a", t0 + 1s));  // a is now the most recently seen; b the least
  ASSERT_TRUE(limiter.allow("d", t0 + 2s));
  EXPECT_EQ(limiter.trackedClients(), 3u);
  EXPECT_FALSE(limiter.allow("a", t0 + 3s));
  EXPECT_FALSE(limiter.allow("c", t0 + 3s));
  EXPECT_TRUE(limiter.allow("b", t0 + 4s));  // forgotten, so fresh (and d is forgotten for it)
  EXPECT_TRUE(limiter.allow("d", t0 + 5s));

  for (int i = 0; i < 1000; ++i) {
    limiter.allow("flood-" + std::to_string(i), t0 + 10s);
    ASSERT_LE(limiter.trackedClients(), 3u);
  }
}

// A client whose events have all left the window is dropped early: forgetting it changes no answer.
TEST(RateLimiter, IdleClientsAreDropped) {
  RateLimiter limiter(1, 10s, 100);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(limiter.allow("old-" + std::to_string(i), t0));
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(limiter.allow("new-" + std::to_string(i), t0 + 10s));
  EXPECT_EQ(limiter.trackedClients(), 50u);
  // A client still inside its window is kept however old its first visit.
  RateLimiter kept(1, 100s, 100);
  ASSERT_TRUE(kept.allow("busy", t0));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(kept.allow("other-" + std::to_string(i), t0 + 50s));
  EXPECT_FALSE(kept.allow("busy", t0 + 99s));
}

TEST(RateLimiter, ConcurrentCallsCountExactly) {
  constexpr int kThreads = 4, kCallsEach = 500, kLimit = 700;
  RateLimiter limiter(kLimit, 3600s);
  std::atomic<int> allowed{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (limiter.allow("shared", t0)) ++allowed;
        if (limiter.allow("own-" + std::to_string(t), t0)) ++other;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(allowed.load(), kLimit);
  EXPECT_EQ(other.load(), kThreads * kCallsEach);
  EXPECT_EQ(limiter.trackedClients(), static_cast<std::size_t>(kThreads + 1));
}

}  // namespace
}  // namespace qrl::service

// The open-file budget: raising the limit, sizing workers to it, and sockets that wait for a free
// descriptor instead of failing.
#include "base/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace qrl {
namespace {

using namespace std::chrono_literals;

// Lowers the soft limit for one test and puts it back afterwards.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(Descriptors, StartUpRaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  LowDescriptorLimit low(256);
  ASSERT_TRUE(low.ok());
  const std::size_t raised = raiseDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_GT(raised, 256u);
}

TEST(Descriptors, WorkersFitTheFreeDescriptors) {
  LowDescriptorLimit low(200);
  ASSERT_TRUE(low.ok());
  const std::size_t free = freeDescriptors();
  ASSERT_GT(free, 40u);
  ASSERT_LT(free, 200u);
  struct Case {
    std::size_t wanted, perWorker, reserve, expected;
  } cases[] = {
      {1000, 4, 20, (free - 20) / 4},  // cut to the budget
      {3, 4, 20, 3},                   // fits as asked
      {1000, 4, 500, 1},               // nothing left: one at a time still works
      {1000, 0, 20, free - 20},        // a worker needs at least one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workersForDescriptors(c.wanted, c.perWorker, c.reserve), c.expected)
        << c.wanted << " " << c.perWorker << " " << c.reserve;
  }
}

TEST(Descriptors, SocketWaitsForAFreeDescriptor) {
  LowDescriptorLimit low(128);
  ASSERT_TRUE(low.ok());
  std::vector<int> filler;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ASSERT_EQ(errno, EMFILE);
      break;
    }
    filler.push_back(fd);
  }
  ASSERT_FALSE(filler.empty());

  // None frees up: the wait ends with the context and the shortage is reported.
  const auto brief = Context::withTimeout(Context::background(), 150ms);
  EXPECT_EQ(openSocketWaiting(brief, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), -1);
  EXPECT_EQ(errno, EMFILE);

  // One frees up while waiting: the socket is opened.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    ::close(filler.back());
  });
  const int fd = openSocketWaiting(Context::withTimeout(Context::background(), 10s), AF_INET,
                                   SOCK_STREAM | SOCK_CLOEXEC, 0);
  release.join();
  filler.pop_back();
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  for (const int f : filler)
    ::close(f);
}

}  // namespace
}  // namespace qrl

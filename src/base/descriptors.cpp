/*
 * Sizes parallel work to the open-file limit and waits out shortages when opening sockets. The
 * free count is the soft limit less the entries in /proc/self/fd, and the worker count is derived
 * from it. That count is a snapshot, so opening a socket can still meet a shortage and then
 * retries.
 */
#include "base/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace qrl {
namespace {

constexpr auto kDescriptorPoll = std::chrono::milliseconds(20);

std::size_t softLimit() {
  rlimit limit{};
  // An unlimited or unreadable limit becomes 1,048,576, a finite number the subtraction can work
  // with.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the one reading the folder
}

}  // namespace

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);  // on failure the old limit simply stays
  }
  return softLimit();
}

std::size_t freeDescriptors() {
  const std::size_t limit = softLimit();
  const std::size_t open = openDescriptors();
  // The limit can be lowered below what is already open; a plain unsigned subtraction would then
  // wrap to a huge number.
  return open < limit ? limit - open : 0;
}

std::size_t workersForDescriptors(std::size_t wanted, std::size_t perWorker, std::size_t reserve) {
  const std::size_t available = freeDescriptors();
  // With 1,000 free, 64 reserved and 4 per worker, 936 / 4 gives 234 workers. A `perWorker` of 0
  // counts as 1 to avoid dividing by zero.
  const std::size_t fit =
      available > reserve ? (available - reserve) / std::max<std::size_t>(perWorker, 1) : 0;
  return std::max<std::size_t>(1, std::min(wanted, fit));
}

bool isDescriptorShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

Clock::duration descriptorRetryPause() {
  return kDescriptorPoll;
}

int openSocketWaiting(const ContextPtr& ctx, int domain, int type, int protocol) {
  for (;;) {
    const int fd = ::socket(domain, type, protocol);
    if (fd >= 0) return fd;
    const int err = errno;
    if (!isDescriptorShortage(err)) return -1;
    // There is no limit on the number of tries; the context is what ends a lasting shortage.
    if (!ctx->sleepFor(kDescriptorPoll)) {
      // The sleep may have changed errno, so the shortage is put back for the caller.
      errno = err;
      return -1;
    }
  }
}

}  // namespace qrl

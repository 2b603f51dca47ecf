#include "base/thread_start.h"

#include <atomic>
#include <new>
#include <system_error>

namespace qrl {
namespace {

#ifdef QRL_TEST_HOOKS
std::atomic<long> startsAllowed{-1};  // negative: no limit

bool takeStartPermit() {
  long left = startsAllowed.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (startsAllowed.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}
#else
bool takeStartPermit() {
  return true;
}
#endif

}  // namespace

std::optional<std::thread> tryStartThread(std::function<void()> body) {
  if (!takeStartPermit()) return std::nullopt;
  try {
    return std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {  // NOLINT(bugprone-empty-catch): the owner sees the work end, not the process
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

#ifdef QRL_TEST_HOOKS
void limitThreadStartsForTesting(long allowed) {
  startsAllowed.store(allowed < 0 ? -1 : allowed);
}
#endif

}  // namespace qrl

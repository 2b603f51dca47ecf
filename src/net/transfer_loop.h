// A few threads, each driving many transfers on one libcurl multi handle through its socket interface
// and epoll. Work that waits on transfers runs on these threads as coroutines (`base/task.h`): a
// thousand proxy tests in flight cost a loop one wake-up per batch of ready connections, and no thread
// of their own sleeps and wakes for each step of each test.
#pragma once

#include <coroutine>
#include <functional>

namespace qrl::net {

// Whether the calling thread is one of the loops: such code must never block.
bool onTransferLoop();

// Whether a loop can be had (started now if need be).
bool transferLoopAvailable();

// Runs `fn` on a loop soon (on this loop when called from one, after what it is doing now); false when
// no loop can be started (no descriptors or threads to spare), and `fn` is dropped.
bool postToTransferLoop(std::function<void()> fn);

// `co_await leaveTransferLoop()` moves a coroutine running on a loop to a thread of its own for work
// that blocks (name look-ups, a download it waits for); off a loop, or when no thread can be started,
// it continues where it is.
struct LeaveTransferLoop {
  bool await_ready() const noexcept { return !onTransferLoop(); }
  bool await_suspend(std::coroutine_handle<> h) const;
  void await_resume() const noexcept {}
};
inline LeaveTransferLoop leaveTransferLoop() {
  return {};
}

}  // namespace qrl::net

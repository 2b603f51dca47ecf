// Cancellation contexts: every long operation takes one, and every wait and transfer below it observes it.
// A context is cancelled explicitly, by its parent, or when its deadline passes; children inherit the
// earliest deadline of their ancestors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace qrl {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// Runs a callback when a context is cancelled, for as long as the registration lives. Destroying it
// waits for a callback that is running on another thread, so the callback may use what its owner owns.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& other) noexcept;
  CancelHook& operator=(CancelHook&& other) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook();

  void reset();

 private:
  friend class Context;
  CancelHook(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  std::uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled and has no deadline.
  static ContextPtr background();

  // A child that can be cancelled on its own; it is also cancelled with its parent.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child with a deadline (the earlier of this one and the parent's).
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Cancels this context and all its descendants. Idempotent.
  void cancel();

  // True once cancelled or past the deadline.
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done; none before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline, or `fallback` when there is none; never negative.
  Clock::duration remaining(Clock::duration fallback) const;

  // Registers `fn` to run once when the context is cancelled (at once, on this thread, if it already is).
  // Deadline expiry alone does not run hooks; waits observe the deadline themselves.
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn);
  // Callbacks registered and neither run nor removed yet; each live child holds one. A long-lived parent
  // whose count keeps growing leaks its dead children's registrations.
  std::size_t pendingHooks() const;

  // Sleeps for `duration`; returns false early when the context is done.
  bool sleepFor(Clock::duration duration);

  // Waits on `cv` (whose mutex `lock` holds) until `ready` holds, the context is done or `timeout`
  // passes. Returns whether `ready` holds. Whoever makes `ready` true must notify `cv`.
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::duration timeout,
               Pred ready) {
    Clock::time_point until = Clock::now() + timeout;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    std::mutex* m = lock.mutex();
    for (;;) {
      if (ready()) return true;
      if (done() || Clock::now() >= until) return false;
      // Not run inline when already cancelled (it would take the mutex this thread holds); the loop below
      // sees the cancellation itself.
      CancelHook hook = registerHook([m, &cv] {
        std::lock_guard<std::mutex> g(*m);
        cv.notify_all();
      });
      while (!ready() && !done() && Clock::now() < until)
        cv.wait_until(lock, until);
      // The hook takes the mutex: release it while the hook unregisters, then take it back. Others may
      // have changed the state meanwhile, so the outer loop checks it again under the mutex; a caller
      // told "ready" may rely on it still holding.
      lock.unlock();
      hook.reset();
      lock.lock();
    }
  }

 private:
  struct Private {};

 public:
  Context(Private, std::optional<Clock::time_point> deadline);

 private:
  friend class CancelHook;
  // Like onCancel, but registers nothing and runs nothing when already cancelled.
  CancelHook registerHook(std::function<void()> fn);
  void cancelWith(ErrorKind kind);
  void removeHook(std::uint64_t id);

  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when cancelled and when a hook finishes running
  // Written under `mu_`; read without it by `done`, which every wait and loop of the program asks often.
  std::atomic<bool> cancelled_{false};
  ErrorKind cancelKind_ = ErrorKind::kCanceled;
  std::uint64_t nextHookId_ = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> hooks_;
  std::uint64_t runningHook_ = 0;  // id of the hook being run by `cancel`, 0 when none
  std::thread::id runningThread_;
  CancelHook parentHook_;
};

}  // namespace qrl

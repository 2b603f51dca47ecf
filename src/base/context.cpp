/*
 * Implements cancellation as a flag, a condition variable and a table of hooks, all guarded by one
 * mutex per context. A child registers a hook on its parent, so a cancellation travels down the
 * tree with its kind. Deadlines use no timer: a child copies the earlier deadline when it is made,
 * and queries and sleeps compare it with the clock. Hooks run with the mutex released, and
 * removing a hook that is running waits for it to finish.
 */
#include "base/context.h"

#include <vector>

namespace qrl {

CancelHook::CancelHook(CancelHook&& other) noexcept : ctx_(std::move(other.ctx_)), id_(other.id_) {
  // Id 0 marks an empty hook; real ids start at 1.
  other.id_ = 0;
}

CancelHook& CancelHook::operator=(CancelHook&& other) noexcept {
  if (this != &other) {
    // Drops the hook held so far, which may wait for its callback. Without the self-check,
    // assigning a hook to itself would unregister it.
    reset();
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelHook::~CancelHook() {
  reset();
}

void CancelHook::reset() {
  if (id_ == 0) return;
  // A context that is already gone took its hooks with it. Do not hold a lock that the callback
  // needs, because the removal may wait for the callback.
  if (auto ctx = ctx_.lock()) ctx->removeHook(id_);
  ctx_.reset();
  id_ = 0;
}

Context::Context(Private, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

Context::~Context() = default;

ContextPtr Context::background() {
  return std::make_shared<Context>(Private{}, std::nullopt);
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  // The largest time point stands for "no deadline of its own"; the parent's deadline still
  // applies.
  return withDeadline(parent, Clock::time_point::max());
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> effective;
  if (deadline != Clock::time_point::max()) effective = deadline;
  // With 5 seconds left on the parent and 10 asked for, the child gets 5. A null parent gives a
  // root context.
  if (parent && parent->deadline_ && (!effective || *parent->deadline_ < *effective))
    effective = parent->deadline_;
  auto child = std::make_shared<Context>(Private{}, effective);
  if (parent) {
    // The parent's table holds this callback, so a strong pointer here would keep the child alive
    // until the callback is removed or run.
    std::weak_ptr<Context> weak = child;
    child->parentHook_ = parent->onCancel([weak, parent_raw = parent.get()] {
      ErrorKind kind;
      {
        // Taking the parent's mutex works because hooks are called with it released; otherwise
        // this would deadlock.
        std::lock_guard<std::mutex> g(parent_raw->mu_);
        kind = parent_raw->cancelKind_;
      }
      if (auto c = weak.lock()) c->cancelWith(kind);
    });
  }
  return child;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() {
  cancelWith(ErrorKind::kCanceled);
}

void Context::cancelWith(ErrorKind kind) {
  std::unique_lock<std::mutex> lock(mu_);
  // The first cancellation fixes the kind. A later call returns at once, even while the first is
  // still running hooks.
  if (cancelled_) return;
  cancelled_ = true;
  cancelKind_ = kind;
  cv_.notify_all();
  // Run hooks one at a time without the lock, so that a hook may touch this context (or take locks that
  // a thread waiting in removeHook does not hold).
  while (!hooks_.empty()) {
    auto it = hooks_.begin();
    const std::uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    // Taken out of the table before it runs, so that removal can tell a waiting hook from a
    // running one.
    hooks_.erase(it);
    runningHook_ = id;
    runningThread_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    // Destroys what the callback captured while the lock is free and before the hook counts as
    // finished, so a thread waiting for removal does not go on too early.
    fn = nullptr;
    lock.lock();
    runningHook_ = 0;
    cv_.notify_all();
  }
}

bool Context::done() const {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

std::optional<Error> Context::err() const {
  {
    std::lock_guard<std::mutex> g(mu_);
    // An explicit cancellation takes precedence, so the message stays the same when the deadline
    // passes later.
    if (cancelled_) {
      if (cancelKind_ == ErrorKind::kDeadlineExceeded) return Error("context deadline exceeded", cancelKind_);
      return Error("context canceled", ErrorKind::kCanceled);
    }
  }
  if (deadline_ && Clock::now() >= *deadline_)
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return std::nullopt;
}

Clock::duration Context::remaining(Clock::duration fallback) const {
  if (!deadline_) return fallback;
  const auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

CancelHook Context::onCancel(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (cancelled_) {
    // The callback may lock this context, as the one linking a child to its parent does.
    lock.unlock();
    fn();
    return {};
  }
  const std::uint64_t id = nextHookId_++;
  hooks_.emplace(id, std::move(fn));
  return CancelHook(weak_from_this(), id);
}

CancelHook Context::registerHook(std::function<void()> fn) {
  const std::lock_guard<std::mutex> lock(mu_);
  // Checked under the lock that guards the table, so a cancellation cannot slip in between the
  // check and the registration.
  if (cancelled_) return {};
  const std::uint64_t id = nextHookId_++;
  hooks_.emplace(id, std::move(fn));
  return CancelHook(weak_from_this(), id);
}

std::size_t Context::pendingHooks() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return hooks_.size();
}

void Context::removeHook(std::uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  if (hooks_.erase(id) != 0) return;
  // Already taken by cancel: wait until it has run, unless this thread is the one running it.
  if (runningHook_ == id && runningThread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return runningHook_ != id; });
  }
}

bool Context::sleepFor(Clock::duration duration) {
  std::unique_lock<std::mutex> lock(mu_);
  Clock::time_point until = Clock::now() + duration;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  // The predicate matters because the same variable is also signalled when a hook finishes. A 20
  // ms sleep with 5 ms left to the deadline ends after 5 ms and returns false.
  cv_.wait_until(lock, until, [&] { return cancelled_.load(); });
  lock.unlock();
  return !done();
}

}  // namespace qrl

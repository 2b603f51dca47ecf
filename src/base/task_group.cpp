#include "base/task_group.h"

#include <vector>

#include "base/thread_start.h"

namespace qrl {

TaskGroup::~TaskGroup() {
  std::map<std::uint64_t, std::thread> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A task cannot be joined before it was moved into `threads_`; wait for running ones to finish.
    cv_.wait(lock, [&] { return threads_.empty(); });
    all.swap(finished_);
  }
  for (auto& [id, thread] : all)
    if (thread.joinable()) thread.join();
}

void TaskGroup::reapFinishedLocked() {
  for (auto& [id, thread] : finished_)
    if (thread.joinable()) thread.join();  // has returned from its function already, or is about to
  finished_.clear();
}

bool TaskGroup::spawn(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  reapFinishedLocked();
  const std::uint64_t id = nextId_++;
  // The thread registers itself as finished under the lock, which it cannot take before its handle is
  // stored below.
  auto thread = tryStartThread([this, id, task = std::move(task)] {
    try {
      task();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the task's owner reports its end
    }
    const std::lock_guard<std::mutex> done(mu_);
    auto node = threads_.extract(id);
    if (!node.empty()) finished_.insert(std::move(node));
    cv_.notify_all();
  });
  if (!thread) return false;
  threads_.emplace(id, std::move(*thread));
  return true;
}

bool TaskGroup::waitIdle(const ContextPtr& ctx, Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return ctx->waitFor(lock, cv_, timeout, [&] { return threads_.empty(); });
}

std::size_t TaskGroup::running() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace qrl

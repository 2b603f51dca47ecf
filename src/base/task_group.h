// Threads for long background tasks (scans and the like) that the owner can wait for: the owner joins
// them all before it goes away, so no task outlives what it uses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace qrl {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task; the owner must first make them end (cancel their contexts).
  ~TaskGroup();

  // Runs `task` on a thread of its own; false when the system refused the thread (the task never runs).
  // Threads of finished tasks are joined here, so they never pile up. An exception escaping `task` ends
  // the task alone.
  [[nodiscard]] bool spawn(std::function<void()> task);
  // Waits until no task runs, `ctx` is done or `timeout` passes; true when none runs.
  bool waitIdle(const ContextPtr& ctx, Clock::duration timeout);
  std::size_t running() const;

 private:
  void reapFinishedLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::thread> threads_;
  std::map<std::uint64_t, std::thread> finished_;  // ended, not yet joined
};

}  // namespace qrl

// Runs bound-method calls on a small pool of worker threads, so that slow calls never block the thread
// that reads messages (or the UI thread), and several calls run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/context.h"

namespace qrl::app {

class CallDispatcher {
 public:
  using Done = std::function<void(const Expected<Json>& result)>;

  CallDispatcher(const App& app, std::size_t workers, std::size_t maxPending);
  ~CallDispatcher();  // finishes queued calls, then joins the workers
  CallDispatcher(const CallDispatcher&) = delete;
  CallDispatcher& operator=(const CallDispatcher&) = delete;

  // Queues a call; `done` runs on a worker thread with the outcome. When too many calls are pending,
  // `done` runs at once with an error instead.
  void submit(std::string method, Json args, Done done);
  // Waits until every submitted call has finished; returns false when `ctx` ended the wait first.
  bool drain(const ContextPtr& ctx);

 private:
  struct Job {
    std::string method;
    Json args;
    Done done;
  };
  void work();

  const App& app_;
  const std::size_t maxPending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qrl::app

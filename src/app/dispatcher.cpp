#include "app/dispatcher.h"

namespace qrl::app {

CallDispatcher::CallDispatcher(const App& app, std::size_t workers, std::size_t maxPending)
    : app_(app), maxPending_(maxPending) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    workers_.emplace_back([this] { work(); });
}

CallDispatcher::~CallDispatcher() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_)
    t.join();
}

void CallDispatcher::submit(std::string method, Json args, Done done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() < maxPending_ && !stopping_) {
      queue_.push_back({std::move(method), std::move(args), std::move(done)});
      cv_.notify_one();
      return;
    }
  }
  done(Error("too many calls pending"));
}

bool CallDispatcher::drain(const ContextPtr& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  return ctx->waitFor(lock, cv_, Clock::duration::max() / 2, [&] { return queue_.empty() && running_ == 0; });
}

void CallDispatcher::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    const Expected<Json> result = app_.call(job.method, job.args);
    job.done(result);
    job = Job{};
    lock.lock();
    --running_;
    cv_.notify_all();
  }
}

}  // namespace qrl::app

// Coroutines for work that waits on many transfers without a thread per waiter: a `Task<T>` is started
// when awaited (or by `startDetached`), and resumes on whichever thread completes what it waits for.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qrl {

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;
    // Set for a task run on its own: receives the value (none when the body threw) after the
    // coroutine's frame is gone, so the receiver may release whatever the frame referred to.
    // Takes the value by reference to spare a result as large as a test's one more move.
    std::function<void(std::optional<T>&&)> detachedDone;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        promise_type& p = h.promise();
        if (!p.detachedDone) return p.continuation ? p.continuation : std::noop_coroutine();
        auto done = std::move(p.detachedDone);
        std::optional<T> result = p.error ? std::nullopt : std::move(p.value);
        h.destroy();
        try {
          done(std::move(result));
        } catch (...) {  // NOLINT(bugprone-empty-catch): the receiver's failure is its own to report
        }
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }

    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaiting runs the task to its end and gives its value; an exception of its body is thrown here.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }
  T await_resume() {
    promise_type& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

  // Runs the task on this thread up to its first wait; `done` runs when it ends, on the thread that
  // ended it, with its value or none when it threw.
  friend void startDetached(Task task, std::function<void(std::optional<T>&&)> done) {
    const auto h = std::exchange(task.handle_, {});
    h.promise().detachedDone = std::move(done);
    h.resume();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

// Runs `task` to its end while this thread waits; none when its body threw. The task's own waits end
// on their contexts and time-outs, so this one does too. Never call it on a thread the task's waits need.
template <class T>
std::optional<T> runToEnd(Task<T> task) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  const auto shared = std::make_shared<Shared>();
  startDetached(std::move(task), [shared](std::optional<T> value) {
    {
      const std::lock_guard<std::mutex> lock(shared->mu);
      shared->value = std::move(value);
      shared->done = true;
    }
    shared->cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done; });
  return std::move(shared->value);
}

}  // namespace qrl

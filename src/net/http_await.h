// `co_await httpAwait(ctx, request, options)` in a coroutine: the request runs on a shared transfer loop
// (`httpStart`) and the coroutine goes on with its result on the loop's thread, or at once on its own
// thread when the request was answered before it could wait.
//
// Pass named options, never a braced temporary (`HttpOptions{}`): GCC 12 copies an aggregate made in
// the operand of `co_await` byte for byte, and its strings then point into the dead original.
#pragma once

#include <atomic>
#include <coroutine>
#include <optional>

#include "net/http_client.h"

namespace qrl::net {

class HttpAwaiter {
 public:
  HttpAwaiter(ContextPtr ctx, HttpRequest request, HttpOptions options)
      : ctx_(std::move(ctx)), request_(std::move(request)), options_(std::move(options)) {}
  HttpAwaiter(const HttpAwaiter&) = delete;
  HttpAwaiter& operator=(const HttpAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    handle_ = h;
    httpStart(ctx_, std::move(request_), std::move(options_), [this](Expected<HttpResponse> r) {
      result_.emplace(std::move(r));
      // Whoever comes second goes on: the receiver when the coroutine is already waiting, otherwise the
      // coroutine itself, which then does not wait at all.
      if (state_.exchange(kDone, std::memory_order_acq_rel) == kWaiting) handle_.resume();
    });
    return state_.exchange(kWaiting, std::memory_order_acq_rel) != kDone;
  }
  Expected<HttpResponse> await_resume() { return std::move(*result_); }

 private:
  enum State { kStarting, kWaiting, kDone };
  ContextPtr ctx_;
  HttpRequest request_;
  HttpOptions options_;
  std::coroutine_handle<> handle_;
  std::optional<Expected<HttpResponse>> result_;
  std::atomic<State> state_{kStarting};
};

inline HttpAwaiter httpAwait(ContextPtr ctx, HttpRequest request, HttpOptions options) {
  return {std::move(ctx), std::move(request), std::move(options)};
}

}  // namespace qrl::net

/*
 * Runs an HTTP transfer on its own thread and lets the caller pull the body, raw or inflated.
 * run() queues chunks and pauses while the queue is full; read() drains them and wakes it. One
 * mutex guards the queue and the status, end and error fields, and one condition variable signals
 * changes in both directions. GzipSource sits on top, moving bytes from the body through the
 * inflater into an output buffer that its read() empties.
 */
#include "geo/body_stream.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/format.h"

namespace qrl::geo::detail {
namespace {

// How much of the body may wait for the reader before the transfer pauses.
constexpr std::size_t kMaxQueuedBytes = std::size_t{256} * 1024;
// Deflate expands at most about a thousandfold, so a slice this size inflates to about a megabyte at most.
constexpr std::size_t kFeedSlice = 1024;

// The fallback covers a context that reports no error of its own.
Error cancelledError(const ContextPtr& ctx) {
  return ctx->err().value_or(Error("context canceled", ErrorKind::kCanceled));
}

}  // namespace

BodyStream::BodyStream(const ContextPtr& ctx, net::HttpRequest request, net::HttpOptions options)
    : parent_(ctx), transfer_(Context::withCancel(Context::background())) {
  // The hook captures the transfer's context rather than `this`, so it does not touch the stream
  // itself.
  parentHook_ = parent_->onCancel([transfer = transfer_] { transfer->cancel(); });
  try {
    thread_ = std::thread(&BodyStream::run, this, std::move(request), std::move(options));
  } catch (const std::system_error& e) {
    // No thread exists here, so no lock is needed; status() and read() then report this error
    // instead of waiting.
    finished_ = true;
    error_ = errorf("start transfer: %s", {e.what()});
  }
}

// The flag and the cancel release a transfer blocked on a full queue or on the network. The join
// must come before the members go, because run() uses them.
BodyStream::~BodyStream() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  transfer_->cancel();
  if (thread_.joinable()) thread_.join();
  parentHook_.reset();
}

void BodyStream::run(const net::HttpRequest& request, net::HttpOptions options) {
  options.onBody = [this](std::string_view chunk, const net::HttpResponse& response) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!headSeen_) {
      headSeen_ = true;
      status_ = response.status;
      cv_.notify_all();
    }
    // Room is checked before the chunk is added, so the queue can pass the limit by up to one
    // chunk: with 262143 bytes waiting, a whole further chunk still goes in.
    const auto room = [this] { return queued_ < kMaxQueuedBytes || stop_; };
    while (!room()) {
      if (transfer_->done()) return false;
      transfer_->waitFor(lock, cv_, std::chrono::seconds(1), room);
    }
    if (stop_) return false;
    chunks_.emplace_back(chunk);
    queued_ += chunk.size();
    cv_.notify_all();
    return true;
  };
  std::optional<Expected<net::HttpResponse>> result;
  // An exception leaving a thread's function would terminate the process, so it becomes the
  // transfer's error.
  try {
    result.emplace(net::httpDo(transfer_, request, options));
  } catch (const std::exception& e) {
    result.emplace(errorf("transfer: %s", {e.what()}));
  }
  const std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  if (!result->ok()) {
    error_ = result->error();
  } else if (!headSeen_) {
    // With an empty body the callback may never have run, so the status comes from the finished
    // response.
    headSeen_ = true;
    status_ = (*result)->status;
  }
  cv_.notify_all();
}

template <class Pred>
bool BodyStream::waitUntil(std::unique_lock<std::mutex>& lock, Pred ready) {
  while (!parent_->done()) {
    if (ready()) return true;
    parent_->waitFor(lock, cv_, std::chrono::seconds(1), ready);
  }
  return false;
}

Expected<long> BodyStream::status() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!waitUntil(lock, [this] { return headSeen_ || finished_; })) return cancelledError(parent_);
  // A failure after the head arrived does not hide the status; read() reports it later.
  if (!headSeen_ && error_) return *error_;
  return status_;
}

IoResult BodyStream::read(char* buffer, std::size_t capacity) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!waitUntil(lock, [this] { return !chunks_.empty() || finished_; })) {
    return {0, false, cancelledError(parent_)};
  }
  // Queued bytes go out before an error or the end is reported. Each call serves the front chunk
  // only: a 10-byte chunk read with capacity 4 gives 4, 4 and 2 bytes.
  if (!chunks_.empty()) {
    const std::string& front = chunks_.front();
    const std::size_t n = std::min(capacity, front.size() - frontUsed_);
    std::copy_n(front.data() + frontUsed_, n, buffer);
    frontUsed_ += n;
    if (frontUsed_ == front.size()) {
      chunks_.pop_front();
      frontUsed_ = 0;
    }
    queued_ -= n;
    cv_.notify_all();
    return {n, false, std::nullopt};
  }
  if (error_) return {0, false, *error_};
  return {0, true, std::nullopt};
}

// Overwrites in_, so it may run only when all earlier input has been used.
Status GzipSource::fill() {
  in_.resize(kCopyChunkBytes);
  inUsed_ = 0;
  IoResult got = body_.read(in_.data(), in_.size());
  in_.resize(got.n);
  if (got.err) return *got.err;
  if (got.eof) bodyEnded_ = true;
  return {};
}

Status GzipSource::open() {
  while (in_.empty() && !bodyEnded_) {
    if (Status s = fill(); !s) return s;
  }
  if (in_.empty()) return inflater_.finish();  // an empty body: not even a header
  // Inflating the first slice reads the header, so a body that is not gzip fails here, before any file
  // is made for it.
  const std::size_t slice = std::min(kFeedSlice, in_.size());
  if (Status s = inflater_.feed(std::string_view(in_).substr(0, slice), out_); !s) return s;
  inUsed_ = slice;
  return {};
}

IoResult GzipSource::read(char* buffer, std::size_t capacity) {
  // Loops because a slice may inflate to nothing, for instance while it holds only header bytes.
  while (outUsed_ == out_.size()) {
    out_.clear();
    outUsed_ = 0;
    if (ended_) return {0, true, std::nullopt};
    if (inUsed_ == in_.size()) {
      if (bodyEnded_) {
        // The end of the body counts as a proper end only if the inflater agrees; ended_ then lets
        // later calls return end of stream without finishing again.
        if (Status s = inflater_.finish(); !s) return {0, false, s.error()};
        ended_ = true;
        return {0, true, std::nullopt};
      }
      if (Status s = fill(); !s) return {0, false, s.error()};
      continue;
    }
    // An input of 2500 bytes is fed as 1024, 1024 and 452.
    const std::size_t slice = std::min(kFeedSlice, in_.size() - inUsed_);
    Status s = inflater_.feed(std::string_view(in_).substr(inUsed_, slice), out_);
    inUsed_ += slice;
    if (!s) return {0, false, s.error()};
    if (inflater_.limitReached()) {
      return {0, false, errorf("gzip: inflated size exceeds %d bytes", {kMaxInflatedBytes})};
    }
  }
  const std::size_t n = std::min(capacity, out_.size() - outUsed_);
  std::copy_n(out_.data() + outUsed_, n, buffer);
  outUsed_ += n;
  return {n, false, std::nullopt};
}

}  // namespace qrl::geo::detail

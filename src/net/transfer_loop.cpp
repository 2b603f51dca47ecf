#include "net/transfer_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/descriptors.h"
#include "base/thread_start.h"
#include "net/http_client.h"
#include "net/http_transfer.h"

namespace qrl::net {
namespace {

// The longest a loop sleeps without a timer; every hand-over wakes it anyway.
constexpr int kIdleWaitMs = 1000;
// Transfer handles a loop keeps for reuse: setting one up again costs far less than making one.
constexpr std::size_t kSpareHandles = 4096;

// One request on a loop, from its start to the call of its receiver.
struct Call {
  std::uint64_t id = 0;
  ContextPtr ctx;
  HttpRequest request;
  HttpOptions options;
  HttpResponse response;
  std::unique_ptr<TransferHandle> handle;  // its transfer state is this call's while it runs
  CURL* easy = nullptr;                    // the handle's
  CancelHook hook;
  HttpDone done;
  bool waitingForDescriptors = false;  // set aside, not in the multi handle, until a retry
};

// The calls in flight on a loop, found by id: a slot's index in the low half, the slot's reuse count in
// the high half, so that an id posted for a call that has since ended (a late cancellation, a retry)
// finds nothing. Once the table has grown, a call costs it no allocation.
class CallTable {
 public:
  std::uint64_t add(std::unique_ptr<Call> call) {
    std::uint32_t index = 0;
    if (free_.empty()) {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      index = free_.back();
      free_.pop_back();
    }
    Slot& slot = slots_[index];
    slot.call = std::move(call);
    slot.call->id = (static_cast<std::uint64_t>(slot.generation) << 32) | index;
    return slot.call->id;
  }
  Call* find(std::uint64_t id) {
    const auto index = static_cast<std::uint32_t>(id);
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    return slot.call && slot.generation == static_cast<std::uint32_t>(id >> 32) ? slot.call.get() : nullptr;
  }
  std::unique_ptr<Call> take(std::uint64_t id) {
    if (find(id) == nullptr) return nullptr;
    const auto index = static_cast<std::uint32_t>(id);
    Slot& slot = slots_[index];
    ++slot.generation;
    free_.push_back(index);
    return std::move(slot.call);
  }

 private:
  struct Slot {
    std::unique_ptr<Call> call;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

class Loop;
thread_local Loop* tCurrentLoop = nullptr;

// What a loop runs for others must never end the loop: every transfer on it would wait forever.
template <class Fn, class... Args>
void runGuarded(Fn& fn, Args&&... args) {
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the work's owner sees it end without its result
  }
}

class Loop {
 public:
  // None when the system has no descriptors or threads to spare for one.
  static std::unique_ptr<Loop> start();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void post(std::function<void()> fn);
  // On the loop's thread only.
  void begin(std::unique_ptr<Call> call);

 private:
  Loop() = default;
  void run();
  void runPosted();
  void runTimers();
  void runCurlTimer();
  void takeFinished();
  int waitMs() const;
  void cancel(std::uint64_t id);
  void retry(std::uint64_t id);
  void finish(std::uint64_t id, CURLcode result, bool cancelled);
  void fail(std::unique_ptr<Call> call, const Error& cause);
  std::unique_ptr<TransferHandle> takeHandle();
  void returnHandle(std::unique_ptr<TransferHandle> handle);
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*);
  static int onTimer(CURLM*, long ms, void* user);

  int epoll_ = -1;
  int wake_ = -1;
  CURLM* multi_ = nullptr;

  std::mutex mu_;
  std::vector<std::function<void()>> queue_;  // from other threads
  bool woken_ = false;  // a wake-up is written and not yet read: the next hand-over need not write one

  // Owned by the loop's thread alone.
  std::vector<std::function<void()>> local_;  // posted by the loop's own work, run after it
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  CallTable calls_;
  std::vector<std::unique_ptr<TransferHandle>> spare_;
  long curlTimerMs_ = -1;  // what libcurl last asked for; -1: no timer
  Clock::time_point curlTimerSet_;
};

std::unique_ptr<Loop> Loop::start() {
  ensureCurlInitialised();
  std::unique_ptr<Loop> loop(new Loop());
  loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  loop->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop->multi_ = curl_multi_init();
  const auto undo = [&loop] {
    if (loop->multi_ != nullptr) curl_multi_cleanup(loop->multi_);
    if (loop->wake_ >= 0) ::close(loop->wake_);
    if (loop->epoll_ >= 0) ::close(loop->epoll_);
    return nullptr;
  };
  if (loop->epoll_ < 0 || loop->wake_ < 0 || loop->multi_ == nullptr) return undo();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = loop->wake_;
  if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, loop->wake_, &ev) != 0) return undo();
  curl_multi_setopt(loop->multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(loop->multi_, CURLMOPT_SOCKETDATA, loop.get());
  curl_multi_setopt(loop->multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(loop->multi_, CURLMOPT_TIMERDATA, loop.get());
  auto thread = tryStartThread([raw = loop.get()] {
    tCurrentLoop = raw;
    raw->run();
  });
  if (!thread) return undo();
  // The loops serve the process until it ends (see `loops`); their threads are never joined.
  thread->detach();
  return loop;
}

void Loop::post(std::function<void()> fn) {
  if (tCurrentLoop == this) {
    local_.push_back(std::move(fn));
    return;
  }
  bool write = false;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    if (!woken_) write = woken_ = true;
  }
  if (write) {
    const std::uint64_t one = 1;
    // Cannot fail but for an overflow of the counter, which a pending wake-up makes moot.
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }
}

int Loop::onSocket(CURL*, curl_socket_t fd, int what, void* user, void* socketp) {
  auto* loop = static_cast<Loop*>(user);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0U) | (what & CURL_POLL_OUT ? EPOLLOUT : 0U);
  ev.data.fd = fd;
  // libcurl keeps a mark per socket until it lets the socket go: a marked socket is in the epoll set,
  // so a change is one call, never a failed change and an addition.
  if (socketp != nullptr) {
    if (::epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, fd, &ev) == 0 || errno != ENOENT) return 0;
  }
  if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Not watched, the transfer ends at its time-out.
    if (errno != EEXIST || ::epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) return 0;
  }
  curl_multi_assign(loop->multi_, fd, loop);
  return 0;
}

int Loop::onTimer(CURLM*, long ms, void* user) {
  auto* loop = static_cast<Loop*>(user);
  loop->curlTimerMs_ = ms;
  loop->curlTimerSet_ = Clock::now();
  return 0;
}

std::unique_ptr<TransferHandle> Loop::takeHandle() {
  // The handle put back last comes out first: a test's next request, started as its last one ends,
  // then finds the handle set up for the same proxy and shape.
  if (spare_.empty()) {
    auto made = std::make_unique<TransferHandle>();
    return made->easy() != nullptr ? std::move(made) : nullptr;
  }
  auto handle = std::move(spare_.back());
  spare_.pop_back();
  return handle;
}

void Loop::returnHandle(std::unique_ptr<TransferHandle> handle) {
  // A spare handle holds on to nothing of its last call.
  Transfer& t = handle->transfer();
  t.ctx.reset();
  t.options = nullptr;
  t.response = nullptr;
  t.url = nullptr;
  if (spare_.size() < kSpareHandles) spare_.push_back(std::move(handle));
}

void Loop::fail(std::unique_ptr<Call> call, const Error& cause) {
  // Answered from the loop's queue, never from inside the caller's own start.
  local_.push_back([done = std::move(call->done), error = requestError(call->request, cause)]() mutable {
    done(std::move(error));
  });
}

void Loop::begin(std::unique_ptr<Call> call) {
  if (auto err = call->ctx->err()) return fail(std::move(call), *err);
  call->handle = takeHandle();
  if (!call->handle) return fail(std::move(call), Error("cannot create a transfer"));
  call->easy = call->handle->easy();
  Transfer& t = call->handle->transfer();
  t.onSharedLoop = true;
  t.response = &call->response;
  t.ctx = call->ctx;
  if (Status set = setUpTransfer(*call->handle, t, call->request, call->options); !set) {
    returnHandle(std::move(call->handle));
    return fail(std::move(call), set.error());
  }
  curl_easy_setopt(call->easy, CURLOPT_PRIVATE, call.get());
  t.started = Clock::now();
  if (curl_multi_add_handle(multi_, call->easy) != CURLM_OK) {
    returnHandle(std::move(call->handle));
    return fail(std::move(call), Error("cannot create a transfer"));
  }
  Call& placed = *call;
  const std::uint64_t id = calls_.add(std::move(call));
  // Runs at once (and posts to this loop's own queue) when the context is already cancelled.
  placed.hook = placed.ctx->onCancel([this, id] { post([this, id] { cancel(id); }); });
}

void Loop::cancel(std::uint64_t id) {
  if (calls_.find(id) != nullptr) finish(id, CURLE_ABORTED_BY_CALLBACK, true);
}

void Loop::retry(std::uint64_t id) {
  Call* waiting = calls_.find(id);
  if (waiting == nullptr || !waiting->waitingForDescriptors) return;
  Call& call = *waiting;
  if (call.ctx->done()) return finish(id, CURLE_ABORTED_BY_CALLBACK, true);
  // Nothing was sent on a connection that could not be opened: the request starts again from the start.
  call.waitingForDescriptors = false;
  call.response = HttpResponse{};
  Transfer& t = call.handle->transfer();
  t.outOfDescriptors = false;
  t.stoppedByUs = false;
  t.errbuf[0] = '\0';
  curl_easy_setopt(call.easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(transferTimeout(call.ctx, call.options).count()));
  t.started = Clock::now();
  if (curl_multi_add_handle(multi_, call.easy) != CURLM_OK) finish(id, CURLE_FAILED_INIT, false);
}

void Loop::finish(std::uint64_t id, CURLcode result, bool cancelled) {
  Call* running = calls_.find(id);
  if (running == nullptr) return;
  Call& call = *running;
  if (!call.waitingForDescriptors) curl_multi_remove_handle(multi_, call.easy);
  const Transfer& t = call.handle->transfer();
  if (!cancelled && t.outOfDescriptors && !t.refused && !t.dialError && !call.ctx->done()) {
    // A shortage of descriptors must not read as a dead proxy: wait for one without holding the loop.
    call.waitingForDescriptors = true;
    timers_.emplace(Clock::now() + descriptorRetryPause(), [this, id] { retry(id); });
    return;
  }
  std::unique_ptr<Call> owned = calls_.take(id);
  owned->hook.reset();
  Expected<HttpResponse> outcome =
      concludeTransfer(owned->easy, owned->handle->transfer(), owned->request, result, cancelled);
  returnHandle(std::move(owned->handle));
  HttpDone done = std::move(owned->done);
  owned.reset();
  runGuarded(done, std::move(outcome));
}

void Loop::runPosted() {
  std::vector<std::function<void()>> taken;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    taken.swap(queue_);
    woken_ = false;
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
  }
  for (auto& fn : taken)
    runGuarded(fn);
}

void Loop::runTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    runGuarded(fn);
  }
}

void Loop::runCurlTimer() {
  if (curlTimerMs_ < 0 || Clock::now() - curlTimerSet_ < std::chrono::milliseconds(curlTimerMs_)) return;
  curlTimerMs_ = -1;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
}

void Loop::takeFinished() {
  // Collected first: a receiver may start new transfers, which must not disturb the reading. Finishing
  // one call never ends another (a cancellation it causes is posted), so the ids stay good.
  std::vector<std::pair<std::uint64_t, CURLcode>> ended;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    ended.emplace_back(reinterpret_cast<Call*>(priv)->id, msg->data.result);
  }
  for (const auto& [id, result] : ended)
    finish(id, result, false);
}

int Loop::waitMs() const {
  if (!local_.empty()) return 0;
  long long wait = kIdleWaitMs;
  const auto now = Clock::now();
  if (curlTimerMs_ >= 0) {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - curlTimerSet_).count();
    wait = std::min<long long>(wait, curlTimerMs_ - passed);
  }
  if (!timers_.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(timers_.begin()->first - now).count() + 1;
    wait = std::min<long long>(wait, left);
  }
  return static_cast<int>(std::clamp<long long>(wait, 0, kIdleWaitMs));
}

void Loop::run() {
  std::array<epoll_event, 256> events{};
  for (;;) {
    while (!local_.empty()) {
      std::vector<std::function<void()>> now;
      now.swap(local_);
      for (auto& fn : now)
        runGuarded(fn);
    }
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs());
    bool posted = false;
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      if (ev.data.fd == wake_) {
        posted = true;
        continue;
      }
      int flags = 0;
      if (ev.events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (ev.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ev.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, ev.data.fd, flags, &running);
    }
    runCurlTimer();
    takeFinished();
    runTimers();
    if (posted) runPosted();
  }
}

// One loop per two cores, at most four: a loop drives a thousand proxy tests on a fraction of a core.
class Loops {
 public:
  // A loop to use, in turn; none when none can be started.
  Loop* pick() {
    if (started_.load(std::memory_order_acquire) < wanted_) startMore();
    const std::size_t count = started_.load(std::memory_order_acquire);
    if (count == 0) return nullptr;
    return all_[next_.fetch_add(1, std::memory_order_relaxed) % count].get();
  }

 private:
  void startMore() {
    const std::lock_guard<std::mutex> lock(mu_);
    // Tried again on later calls: a shortage of threads or descriptors may pass.
    for (std::size_t i = started_.load(); i < wanted_; ++i) {
      auto loop = Loop::start();
      if (!loop) break;
      all_[i] = std::move(loop);
      started_.store(i + 1, std::memory_order_release);
    }
  }

  const std::size_t wanted_ = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  std::array<std::unique_ptr<Loop>, 4> all_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
};

Loops& loops() {
  // Never destroyed: a request started late at exit must still find its loop alive.
  static auto* all = new Loops();
  return *all;
}

}  // namespace

bool onTransferLoop() {
  return tCurrentLoop != nullptr;
}

bool transferLoopAvailable() {
  return tCurrentLoop != nullptr || loops().pick() != nullptr;
}

bool postToTransferLoop(std::function<void()> fn) {
  Loop* loop = tCurrentLoop != nullptr ? tCurrentLoop : loops().pick();
  if (loop == nullptr) return false;
  loop->post(std::move(fn));
  return true;
}

bool LeaveTransferLoop::await_suspend(std::coroutine_handle<> h) const {
  auto thread = tryStartThread([h] { h.resume(); });
  if (!thread) return false;
  thread->detach();
  return true;
}

void httpStart(const ContextPtr& ctx, HttpRequest request, HttpOptions options, HttpDone done) {
  Loop* loop = nullptr;
  if (runsOnSharedLoop(options)) loop = tCurrentLoop != nullptr ? tCurrentLoop : loops().pick();
  if (loop == nullptr) {
    // Blocking here would hold every other transfer of a loop: such a request gets a thread of its own.
    auto blocking = [ctx, request = std::move(request), options = std::move(options),
                     done = std::move(done)] { done(httpDo(ctx, request, options)); };
    if (tCurrentLoop != nullptr) {
      if (auto thread = tryStartThread(blocking)) {
        thread->detach();
        return;
      }
    }
    return blocking();
  }
  auto call = std::make_unique<Call>();
  call->ctx = ctx;
  call->request = std::move(request);
  call->options = std::move(options);
  call->done = std::move(done);
  if (tCurrentLoop == loop) return loop->begin(std::move(call));
  // A loop runs everything posted to it, so the call is always taken back.
  loop->post([loop, raw = call.release()] { loop->begin(std::unique_ptr<Call>(raw)); });
}

}  // namespace qrl::net

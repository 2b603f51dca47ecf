#include "prober/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/descriptors.h"
#include "base/thread_start.h"
#include "net/transfer_loop.h"

namespace qrl::prober {
namespace {

constexpr auto kForever = std::chrono::hours(24 * 365 * 10);

// Up to `count` threads running `work`; fewer when the system refuses more.
std::vector<std::thread> startWorkers(std::size_t count, const std::function<void()>& work) {
  std::vector<std::thread> pool;
  pool.reserve(count);
  for (std::size_t w = 0; w < count; ++w) {
    auto thread = tryStartThread(work);
    if (!thread) break;
    pool.push_back(std::move(*thread));
  }
  return pool;
}

// How many tests run at once: what was asked for, within the proxies and the free descriptors.
std::size_t parallelTests(const Tester& tester, std::size_t proxies, int workers) {
  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), proxies);
  return wanted == 0 ? 0 : workersForTester(tester, wanted);
}

// A batch whose tests run as coroutines on the transfer loops. A test that ends starts the next proxy's
// from its loop's queue, so a thousand tests in flight need no thread of their own.
struct AllRun {
  const Tester* tester = nullptr;
  ContextPtr ctx;
  const std::vector<scrape::Proxy>* proxies = nullptr;
  std::vector<Result>* results = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;
};

// Only `run` is touched until a proxy is taken: the caller may be gone once every test has ended.
void launchNext(const std::shared_ptr<AllRun>& run) {
  const std::size_t i = run->next.fetch_add(1);
  if (i >= run->count) return;
  const scrape::Proxy& proxy = (*run->proxies)[i];
  startDetached(run->tester->TestProxyAsync(run->ctx, static_cast<std::int64_t>(i), proxy),
                [run, i](std::optional<Result>&& r) {
                  Result& slot = (*run->results)[i];
                  if (r) {
                    slot = std::move(*r);
                  } else {
                    slot = testFailedResult((*run->proxies)[i]);
                  }
                  if (!net::postToTransferLoop([run] { launchNext(run); })) launchNext(run);
                  bool last = false;
                  {
                    const std::lock_guard<std::mutex> lock(run->mu);
                    last = ++run->finished == run->count;
                  }
                  // The caller waits for the last one only: waking it for each would cost a switch a test.
                  if (last) run->cv.notify_one();
                });
}

}  // namespace

std::size_t workersForTester(const Tester& tester, std::size_t wanted) {
  const std::size_t perTest = kDescriptorsPerTest + (tester.EnrichEnabled ? kDescriptorsPerEnrichment : 0);
  return workersForDescriptors(wanted, perTest, kDescriptorReserve);
}

struct TestStream::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result> ready;  // ended, not yet taken: each still holds its slot
  std::size_t running = 0;   // started and not yet ended
  std::size_t next = 0;      // the next proxy to test
};

TestStream::TestStream(const Tester& tester, const ContextPtr& ctx, std::vector<scrape::Proxy> proxies,
                       int workers)
    : tester_(tester),
      own_(Context::withCancel(ctx)),
      proxies_(std::move(proxies)),
      shared_(std::make_shared<Shared>()) {
  const std::size_t slots = parallelTests(tester_, proxies_.size(), workers);
  // Without a loop the consumer tests the proxies itself, one at a time.
  inline_ = slots > 0 && !net::transferLoopAvailable();
  if (inline_) return;
  for (std::size_t s = 0; s < slots; ++s)
    launch();
}

TestStream::~TestStream() {
  own_->cancel();
  // The tests refer to the tester and the proxies: wait for them to end, which the cancellation hastens.
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->running == 0; });
}

void TestStream::launch() {
  std::size_t i = 0;
  {
    const std::lock_guard<std::mutex> lock(shared_->mu);
    if (own_->done() || shared_->next >= proxies_.size()) return;
    i = shared_->next++;
    ++shared_->running;
  }
  // The stream outlives the test (its end waits for `running` to fall), but not the notification. The
  // test starts on a loop, where its requests are made without a hand-over each and where what it
  // allocates is also freed; the consumer's thread only posts it.
  auto start = [this, shared = shared_, i] {
    startDetached(tester_.TestProxyAsync(own_, static_cast<std::int64_t>(i), proxies_[i]),
                  [this, shared, i](std::optional<Result>&& r) {
                    {
                      const std::lock_guard<std::mutex> lock(shared->mu);
                      if (r) {
                        shared->ready.push_back(std::move(*r));
                      } else {
                        shared->ready.push_back(testFailedResult(proxies_[i]));
                      }
                      --shared->running;
                    }
                    shared->cv.notify_all();
                  });
  };
  if (!net::postToTransferLoop(start)) start();
}

std::optional<Result> TestStream::next() {
  if (inline_) {
    std::size_t i = 0;
    {
      const std::lock_guard<std::mutex> lock(shared_->mu);
      if (own_->done() || shared_->next >= proxies_.size()) return std::nullopt;
      i = shared_->next++;
    }
    return tester_.TestProxy(own_, static_cast<std::int64_t>(i), proxies_[i]);
  }
  std::optional<Result> taken;
  {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mu);
    own_->waitFor(lock, s.cv, kForever,
                  [&] { return !s.ready.empty() || (s.running == 0 && s.next >= proxies_.size()); });
    if (own_->done() || s.ready.empty()) return std::nullopt;
    taken = std::move(s.ready.front());
    s.ready.pop_front();
  }
  // The taken result's slot passes to the next proxy.
  launch();
  return taken;
}

std::vector<Result> TestAll(const Tester& tester, const ContextPtr& ctx,
                            const std::vector<scrape::Proxy>& proxies, int workers) {
  std::vector<Result> results(proxies.size());
  const std::size_t slots = parallelTests(tester, proxies.size(), workers);
  if (slots == 0) return results;
  auto run = std::make_shared<AllRun>();
  run->tester = &tester;
  run->ctx = ctx;
  run->proxies = &proxies;
  run->results = &results;
  run->count = proxies.size();
  if (net::transferLoopAvailable()) {
    for (std::size_t s = 0; s < slots; ++s)
      launchNext(run);
    // Every test ends within its time-outs, sooner when `ctx` is cancelled.
    std::unique_lock<std::mutex> lock(run->mu);
    run->cv.wait(lock, [&] { return run->finished == run->count; });
    return results;
  }
  // Without a loop, threads of their own test the proxies, each request driven by its thread; with none,
  // this one does.
  const auto work = [&] {
    for (std::size_t i = run->next.fetch_add(1); i < proxies.size(); i = run->next.fetch_add(1))
      results[i] = tester.TestProxy(ctx, static_cast<std::int64_t>(i), proxies[i]);
  };
  std::vector<std::thread> pool = startWorkers(slots, work);
  if (pool.empty()) work();
  for (auto& t : pool)
    t.join();
  return results;
}

}  // namespace qrl::prober

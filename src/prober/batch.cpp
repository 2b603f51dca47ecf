#include "prober/batch.h"

#include <algorithm>

#include "base/descriptors.h"
#include "base/thread_start.h"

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

}  // namespace

std::size_t workersForTester(const Tester& tester, std::size_t wanted) {
  const std::size_t perTest = kDescriptorsPerTest + (tester.EnrichEnabled ? kDescriptorsPerEnrichment : 0);
  return workersForDescriptors(wanted, perTest, kDescriptorReserve);
}

bool ResultChannel::send(Result result, const ContextPtr& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!ctx->waitFor(lock, slotFree_, kForever, [&] { return !offered_ || closed_; }) || closed_) {
    // Leaving without using a free slot: hand the wake-up on to another sender.
    if (!offered_) slotFree_.notify_one();
    return false;
  }
  // Numbered when placed, not on arrival: senders may win the free slot in any order, and only offers
  // numbered in placement order make "taken up to here" mean that every earlier offer was taken.
  const std::uint64_t seq = nextSeq_++;
  offered_ = std::move(result);
  offeredSeq_ = seq;
  offerMade_.notify_one();
  if (ctx->waitFor(lock, offerTaken_, kForever, [&] { return takenSeq_ >= seq; })) return true;
  if (offered_ && offeredSeq_ == seq) {  // nobody took it: withdraw it
    offered_.reset();
    slotFree_.notify_one();
  }
  return false;
}

std::optional<Result> ResultChannel::receive(const ContextPtr& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  ctx->waitFor(lock, offerMade_, kForever, [&] { return offered_.has_value() || closed_; });
  if (!offered_) return std::nullopt;
  std::optional<Result> taken = std::move(offered_);
  offered_.reset();
  takenSeq_ = offeredSeq_;
  // Only the sender of this offer waits for it to be taken (and perhaps the one before it, not yet
  // awake); one free slot needs one new sender.
  offerTaken_.notify_all();
  slotFree_.notify_one();
  return taken;
}

void ResultChannel::close() {
  const std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  slotFree_.notify_all();
  offerMade_.notify_all();
  offerTaken_.notify_all();
}

TestStream::TestStream(const Tester& tester, const ContextPtr& ctx, std::vector<scrape::Proxy> proxies,
                       int workers)
    : tester_(tester), ctx_(ctx), own_(Context::withCancel(ctx)), proxies_(std::move(proxies)) {
  // Without a thread to coordinate, the consumer tests the proxies itself, one at a time.
  if (auto thread = tryStartThread([this, workers] { coordinate(workers); })) {
    coordinator_ = std::move(*thread);
  } else {
    inline_ = true;
  }
}

TestStream::~TestStream() {
  own_->cancel();
  if (coordinator_.joinable()) coordinator_.join();
}

std::optional<Result> TestStream::next() {
  if (inline_) {
    if (own_->done() || inlineNext_ >= proxies_.size()) return std::nullopt;
    const std::size_t i = inlineNext_++;
    return tester_.TestProxy(own_, static_cast<std::int64_t>(i), proxies_[i]);
  }
  return channel_.receive(own_);
}

void TestStream::coordinate(int workers) {
  // A fixed set of worker threads takes the proxies in input order, each holding its slot from before its
  // test starts until its result is taken, so at most `workers` tests run or wait at once; never more
  // than the open-file limit leaves room for.
  const std::size_t wanted =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), proxies_.size());
  const std::size_t slots = wanted == 0 ? 0 : workersForTester(tester_, wanted);
  std::atomic<std::size_t> nextIndex{0};
  const auto work = [this, &nextIndex] {
    while (!own_->done()) {
      const std::size_t i = nextIndex.fetch_add(1);
      if (i >= proxies_.size()) break;
      Result r = tester_.TestProxy(own_, static_cast<std::int64_t>(i), proxies_[i]);
      channel_.send(std::move(r), own_);
    }
  };
  // With fewer threads than asked for, the tests run on those there are; with none, on this one.
  std::vector<std::thread> pool = startWorkers(slots, work);
  if (pool.empty() && slots > 0) work();
  for (auto& t : pool)
    t.join();
  channel_.close();
}

std::vector<Result> TestAll(const Tester& tester, const ContextPtr& ctx,
                            const std::vector<scrape::Proxy>& proxies, int workers) {
  std::vector<Result> results(proxies.size());
  const std::size_t wanted =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), proxies.size());
  const std::size_t slots = wanted == 0 ? 0 : workersForTester(tester, wanted);
  std::atomic<std::size_t> nextIndex{0};
  const auto work = [&] {
    for (std::size_t i = nextIndex.fetch_add(1); i < proxies.size(); i = nextIndex.fetch_add(1)) {
      results[i] = tester.TestProxy(ctx, static_cast<std::int64_t>(i), proxies[i]);
    }
  };
  std::vector<std::thread> pool = startWorkers(slots, work);
  if (pool.empty() && slots > 0) work();
  for (auto& t : pool)
    t.join();
  return results;
}

}  // namespace qrl::prober

// Testing many proxies with a bound on parallel tests: results streamed as they finish, or all at once
// in input order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "prober/result.h"
#include "prober/tester.h"

namespace qrl::prober {

// An unbuffered hand-over: a sender waits until a receiver takes its result, so a consumer that stops
// taking stalls the senders.
class ResultChannel {
 public:
  // False when `ctx` ended the wait first; the result is then dropped.
  bool send(Result result, const ContextPtr& ctx);
  // The next result; none once the channel is closed and empty, or when `ctx` ends the wait.
  std::optional<Result> receive(const ContextPtr& ctx);
  void close();

 private:
  std::mutex mu_;
  // Separate conditions so that a hand-over wakes one waiting sender, not all of them: with a thousand
  // workers waiting, waking every one per result costs more than the tests.
  std::condition_variable slotFree_;    // senders wait for the slot
  std::condition_variable offerMade_;   // the receiver waits for an offer
  std::condition_variable offerTaken_;  // a sender waits for its offer to be taken
  std::optional<Result> offered_;
  std::uint64_t offeredSeq_ = 0;  // identifies the offer in `offered_`
  std::uint64_t nextSeq_ = 1;
  std::uint64_t takenSeq_ = 0;  // the last offer a receiver took
  bool closed_ = false;
};

// A running stream of results. Read it until `next` gives none; dropping it early cancels the tests and
// waits for them to end.
class TestStream {
 public:
  TestStream(const Tester& tester, const ContextPtr& ctx, std::vector<scrape::Proxy> proxies, int workers);
  ~TestStream();
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;

  // The next finished result, in the order tests finish; none when all are delivered or cancelled.
  std::optional<Result> next();

 private:
  void coordinate(int workers);

  const Tester& tester_;
  const ContextPtr ctx_;  // the caller's
  const ContextPtr own_;  // also cancelled when the stream is dropped
  const std::vector<scrape::Proxy> proxies_;
  ResultChannel channel_;
  std::thread coordinator_;
  bool inline_ = false;         // no coordinator thread: `next` runs the tests itself
  std::size_t inlineNext_ = 0;  // the next proxy `next` tests inline
};

// Descriptors one test holds at most: its transfer driver's wake-up pair and a connection, plus the
// three look-ups of enrichment; and those kept free for the rest of the program.
inline constexpr std::size_t kDescriptorsPerTest = 4;
inline constexpr std::size_t kDescriptorsPerEnrichment = 3;
inline constexpr std::size_t kDescriptorReserve = 64;

// How many of `wanted` parallel tests with this tester fit in the descriptors still free (at least one).
// More would wait for descriptors one after another, each wait a slice of the test's own time-out.
std::size_t workersForTester(const Tester& tester, std::size_t wanted);

// One result per proxy, in input order. A cancelled context makes the remaining tests return at once.
std::vector<Result> TestAll(const Tester& tester, const ContextPtr& ctx,
                            const std::vector<scrape::Proxy>& proxies, int workers);

}  // namespace qrl::prober

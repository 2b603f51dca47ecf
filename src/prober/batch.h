// Testing many proxies with a bound on parallel tests: results streamed as they finish, or all at once
// in input order.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "prober/result.h"
#include "prober/tester.h"

namespace qrl::prober {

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

  struct Shared;

 private:
  void launch();

  const Tester& tester_;
  const ContextPtr own_;  // the caller's context, also cancelled when the stream is dropped
  const std::vector<scrape::Proxy> proxies_;
  std::shared_ptr<Shared> shared_;
  bool inline_ = false;  // no transfer loop: `next` runs the tests itself, one at a time
};

// Descriptors one test holds at most: a connection, and the pair of a name look-up now and then (SOCKS4
// targets are resolved here), plus the three look-ups of enrichment; and those kept free for the rest
// of the program. The tests' transfers share the loops' drivers; a shortage only delays a connection.
inline constexpr std::size_t kDescriptorsPerTest = 2;
inline constexpr std::size_t kDescriptorsPerEnrichment = 3;
inline constexpr std::size_t kDescriptorReserve = 64;

// How many of `wanted` parallel tests with this tester fit in the descriptors still free (at least one).
// More would wait for descriptors one after another, each wait a slice of the test's own time-out.
std::size_t workersForTester(const Tester& tester, std::size_t wanted);

// One result per proxy, in input order. A cancelled context makes the remaining tests return at once.
std::vector<Result> TestAll(const Tester& tester, const ContextPtr& ctx,
                            const std::vector<scrape::Proxy>& proxies, int workers);

}  // namespace qrl::prober

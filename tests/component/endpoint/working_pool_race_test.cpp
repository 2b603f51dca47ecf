// The working pool grows on the thread that delivers results while requests read their snapshots on
// the endpoint's threads: each snapshot must read as exactly the pool of its moment, with no lock
// between the reads and the appends (run under the thread sanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/picker.h"
#include "endpoint/working_pool.h"

namespace qrl::endpoint {
namespace {

prober::Result aliveResult(int i) {
  prober::Result r;
  r.Proxy.Host = "198.51.100." + std::to_string(i % 250 + 1);
  r.Proxy.Port = 1024 + i;
  r.Proxy.Protocol = "http";
  r.Alive = true;
  r.Protocol = i % 2 == 0 ? "socks5" : "";
  return r;
}

TEST(WorkingPoolRace, ReadersSeeWholePrefixesWhileResultsAreAppended) {
  constexpr int kResults = 5000;
  WorkingPool pool;
  std::atomic<bool> done{false};
  std::atomic<long> checked{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      UpstreamPicker picker(r == 0 ? "roundrobin" : "sticky", 10);
      while (!done.load()) {
        const PoolSnapshot snapshot = pool.current();
        const std::size_t n = snapshot->size();
        // Every proxy of the snapshot is the one appended at its position, whole.
        for (std::size_t i = n > 200 ? n - 200 : 0; i < n; ++i) {
          const scrape::Proxy& p = (*snapshot)[i];
          ASSERT_EQ(p.Port, 1024 + static_cast<std::int64_t>(i));
          ASSERT_EQ(p.Protocol, i % 2 == 0 ? "socks5" : "http");
        }
        if (n > 0) {
          const auto picked = picker.pick(*snapshot, "u:" + std::to_string(r));
          ASSERT_TRUE(picked);
          ASSERT_LT(picked->Port, 1024 + static_cast<std::int64_t>(n));
        }
        ++checked;
      }
    });
  }
  for (int i = 0; i < kResults; ++i) {
    pool.append(aliveResult(i));
    if (i == kResults / 2) pool.update(std::vector<prober::Result>{}, 0);  // cleared mid-stream
    if (i == kResults / 2) {
      std::vector<prober::Result> again;
      for (int j = 0; j <= i; ++j)
        again.push_back(aliveResult(j));
      pool.update(again, 0);
    }
  }
  done = true;
  for (auto& t : readers)
    t.join();
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(pool.current()->size(), static_cast<std::size_t>(kResults));
}

}  // namespace
}  // namespace qrl::endpoint

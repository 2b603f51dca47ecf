#include "endpoint/working_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "endpoint/picker.h"

namespace qrl::endpoint {
namespace {

prober::Result result(int i, bool alive, const std::string& tested = "") {
  prober::Result r;
  r.Proxy.Host = "203.0.113." + std::to_string(i % 250 + 1);
  r.Proxy.Port = 1000 + i;
  r.Proxy.Protocol = "http";
  r.Alive = alive;
  r.Protocol = tested;
  return r;
}

TEST(WorkingPool, AliveResultsInOrderWithTheirTestedProtocolAndALimit) {
  std::vector<prober::Result> results;
  for (int i = 0; i < 500; ++i)
    results.push_back(result(i, i % 3 != 1, i % 2 == 0 ? "socks5" : ""));
  const auto all = workingPool(results);
  ASSERT_EQ(all.size(), 333U);
  EXPECT_EQ(all[0].Port, 1000);
  EXPECT_EQ(all[0].Protocol, "socks5");
  EXPECT_EQ(all[1].Port, 1002);
  EXPECT_EQ(all[1].Protocol, "socks5");
  EXPECT_EQ(all[2].Port, 1003);
  EXPECT_EQ(all[2].Protocol, "http");  // nothing tested: the record's protocol stays
  const auto first = workingPool(results, 200);
  ASSERT_EQ(first.size(), 200U);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
  EXPECT_TRUE(workingPool({}).empty());
}

TEST(WorkingPool, SnapshotsFollowAppendsAndRebuildsWithoutChangingHeldOnes) {
  WorkingPool pool;
  std::vector<prober::Result> results{result(0, true), result(1, false)};
  pool.update(results, 0);
  const PoolSnapshot before = pool.current();
  ASSERT_EQ(before->size(), 1U);

  results.push_back(result(2, true));
  pool.update(results, 2);
  EXPECT_EQ(pool.current()->size(), 2U);
  EXPECT_EQ(pool.current()->back().Port, 1002);
  EXPECT_EQ(before->size(), 1U);  // a request holding the old snapshot is not disturbed

  results.push_back(result(3, false));
  const PoolSnapshot unchanged = pool.current();
  pool.update(results, 3);
  EXPECT_EQ(pool.current(), unchanged);  // a dead result costs no copy

  results.clear();
  pool.update(results, 0);
  EXPECT_TRUE(pool.current()->empty());
  // The same as rebuilding from scratch after any sequence of appends.
  for (int i = 0; i < 20; ++i) {
    results.push_back(result(i, i % 4 != 0));
    pool.update(results, results.size() - 1);
  }
  EXPECT_EQ(pool.current()->toVector(), workingPool(results));
}

// The scan controller reports its results change by change; the pool must end where a rebuild from
// the whole list would, and a held snapshot must not move.
TEST(WorkingPool, ChangeByChangeEqualsARebuild) {
  WorkingPool pool;
  std::vector<prober::Result> results;
  for (int i = 0; i < 30; ++i) {
    results.push_back(result(i, i % 3 != 0, i % 5 == 0 ? "socks4" : ""));
    pool.append(results.back());
  }
  const PoolSnapshot held = pool.current();
  EXPECT_EQ(held->toVector(), workingPool(results));
  pool.reset();
  EXPECT_TRUE(pool.current()->empty());
  EXPECT_EQ(held->toVector(), workingPool(results));
  pool.append(result(40, false));
  EXPECT_TRUE(pool.current()->empty());
  pool.append(result(41, true, "socks5"));
  ASSERT_EQ(pool.current()->size(), 1U);
  EXPECT_EQ(pool.current()->front().Protocol, "socks5");
}

// A scan that finds its working proxies one at a time extends storage the earlier snapshots share: each
// find costs the find, not a copy of the pool. Held snapshots across the storage's chunk boundaries keep
// exactly what they had.
TEST(WorkingPool, AppendingSharesTheStoredProxiesAndHeldSnapshotsKeepTheirs) {
  WorkingPool pool;
  std::vector<prober::Result> results;
  std::vector<std::pair<PoolSnapshot, std::vector<scrape::Proxy>>> held;
  const std::vector<std::size_t> holdAt{1, 63, 64, 65, 191, 192, 193, 1000};
  for (int i = 0; results.size() < 1200; ++i) {
    results.push_back(result(i, i % 7 != 3, i % 2 == 0 ? "socks5" : ""));
    pool.append(results.back());
    const std::size_t size = pool.current()->size();
    if (results.back().Alive && std::find(holdAt.begin(), holdAt.end(), size) != holdAt.end())
      held.emplace_back(pool.current(), workingPool(results));
  }
  ASSERT_EQ(held.size(), holdAt.size());
  const PoolSnapshot last = pool.current();
  EXPECT_EQ(last->toVector(), workingPool(results));
  for (const auto& [snapshot, expected] : held) {
    EXPECT_EQ(snapshot->toVector(), expected) << "held at " << expected.size();
    EXPECT_EQ(&(*snapshot)[0], &(*last)[0]) << "the proxies are shared, not copied";
    EXPECT_EQ(&snapshot->back(), &(*last)[snapshot->size() - 1]);
  }
  EXPECT_EQ(last->toVector(250), workingPool(results, 250));

  // A rebuild starts new storage; the snapshots already handed out are not touched.
  pool.update(results, 0);
  EXPECT_NE(&(*pool.current())[0], &(*last)[0]);
  EXPECT_EQ(pool.current()->toVector(), workingPool(results));
  EXPECT_EQ(held.front().first->toVector(), held.front().second);
}

// The picker over a snapshot grown change by change chooses exactly as over a list rebuilt for every
// request: same seed, same clock, same choices, in every mode.
TEST(WorkingPool, PicksOverGrownSnapshotsEqualPicksOverRebuiltLists) {
  const auto epoch = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  for (const std::string mode : {"random", "roundrobin", "rotateN", "sticky"}) {
    auto now = epoch;
    const auto clock = [&now] { return now; };
    UpstreamPicker overSnapshot(mode, 1, clock, 42);
    UpstreamPicker overRebuild(mode, 1, clock, 42);
    WorkingPool pool;
    std::vector<prober::Result> results;
    for (int i = 0; i < 300; ++i) {
      results.push_back(result(i, i % 3 != 0));
      pool.append(results.back());
      const std::string session = "u:" + std::to_string(i % 5);
      const auto a = overSnapshot.pick(*pool.current(), session);
      const auto b = overRebuild.pick(workingPool(results), session);
      ASSERT_EQ(a, b) << mode << " at " << i;
      now += std::chrono::seconds(13);
    }
  }
}

}  // namespace
}  // namespace qrl::endpoint

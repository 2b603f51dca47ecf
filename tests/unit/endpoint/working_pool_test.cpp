#include "endpoint/working_pool.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(*pool.current(), workingPool(results));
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
  EXPECT_EQ(*held, workingPool(results));
  pool.reset();
  EXPECT_TRUE(pool.current()->empty());
  EXPECT_EQ(*held, workingPool(results));
  pool.append(result(40, false));
  EXPECT_TRUE(pool.current()->empty());
  pool.append(result(41, true, "socks5"));
  ASSERT_EQ(pool.current()->size(), 1U);
  EXPECT_EQ(pool.current()->front().Protocol, "socks5");
}

}  // namespace
}  // namespace qrl::endpoint

// The working pool the endpoint draws from: the alive results, each with its tested protocol, held as an
// immutable snapshot. The application replaces the snapshot when its results change, so a client request
// costs one pointer copy whatever the pool's size and never waits on the application's lock. Results
// added after the others extend storage that earlier snapshots share, so a scan that finds n working
// proxies one by one costs O(n) in all rather than a copy of the pool per find.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "endpoint/pool_view.h"
#include "prober/result.h"
#include "scrape/proxy.h"

namespace qrl::endpoint {

using PoolSnapshot = std::shared_ptr<const PoolView>;

// The alive results in order, their detected protocol replacing the record's; at most `limit` when
// `limit` is above 0.
std::vector<scrape::Proxy> workingPool(const std::vector<prober::Result>& results, std::size_t limit = 0);

class WorkingPool {
 public:
  WorkingPool();

  // `results[0, unchangedPrefix)` are the results of the previous call, unchanged; 0 rebuilds from all
  // of them. Appending costs only the alive results appended.
  void update(const std::vector<prober::Result>& results, std::size_t unchangedPrefix);
  // Change by change, for callers that see the results grow one at a time: the results were emptied,
  // or `result` was added after the others. Callers serialise these as they do updates.
  void reset();
  void append(const prober::Result& result);
  PoolSnapshot current() const;

 private:
  // Adds one result to the writer's store; true when it was alive.
  bool push(const prober::Result& result);
  // Publishes a snapshot of everything the store holds.
  void publish();

  // Written only by the (serialised) callers of update, reset and append; readers reach it only
  // through the snapshots, each of which reads no further than its own size.
  std::shared_ptr<PoolStore> store_;
  mutable std::mutex mu_;
  PoolSnapshot snapshot_;
};

}  // namespace qrl::endpoint

// The working pool the endpoint draws from: the alive results, each with its tested protocol, held as an
// immutable snapshot. The application replaces the snapshot when its results change, so a client request
// costs one pointer copy whatever the pool's size and never waits on the application's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "prober/result.h"
#include "scrape/proxy.h"

namespace qrl::endpoint {

using PoolSnapshot = std::shared_ptr<const std::vector<scrape::Proxy>>;

// The alive results in order, their detected protocol replacing the record's; at most `limit` when
// `limit` is above 0.
std::vector<scrape::Proxy> workingPool(const std::vector<prober::Result>& results, std::size_t limit = 0);

class WorkingPool {
 public:
  WorkingPool();

  // `results[0, unchangedPrefix)` are the results of the previous call, unchanged; 0 rebuilds from all
  // of them. Appending one result costs a copy of the pool only when that result is alive.
  void update(const std::vector<prober::Result>& results, std::size_t unchangedPrefix);
  // Change by change, for callers that see the results grow one at a time: the results were emptied,
  // or `result` was added after the others. Callers serialise these as they do updates.
  void reset();
  void append(const prober::Result& result);
  PoolSnapshot current() const;

 private:
  // Replaces the snapshot with the current one followed by `added` (nothing when it is empty).
  void extend(std::vector<scrape::Proxy> added);

  mutable std::mutex mu_;
  PoolSnapshot snapshot_;
};

}  // namespace qrl::endpoint

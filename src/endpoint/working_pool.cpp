#include "endpoint/working_pool.h"

namespace qrl::endpoint {
namespace {

void appendAlive(const prober::Result& result, std::vector<scrape::Proxy>& out) {
  if (!result.Alive) return;
  scrape::Proxy proxy = result.Proxy;
  if (!result.Protocol.empty()) proxy.Protocol = result.Protocol;
  out.push_back(std::move(proxy));
}

}  // namespace

std::vector<scrape::Proxy> workingPool(const std::vector<prober::Result>& results, std::size_t limit) {
  std::vector<scrape::Proxy> pool;
  for (const auto& result : results) {
    if (limit > 0 && pool.size() >= limit) break;
    appendAlive(result, pool);
  }
  return pool;
}

WorkingPool::WorkingPool() : snapshot_(std::make_shared<const std::vector<scrape::Proxy>>()) {}

void WorkingPool::update(const std::vector<prober::Result>& results, std::size_t unchangedPrefix) {
  if (unchangedPrefix == 0 || unchangedPrefix > results.size()) {
    auto fresh = std::make_shared<const std::vector<scrape::Proxy>>(workingPool(results));
    const std::lock_guard<std::mutex> lock(mu_);
    snapshot_ = std::move(fresh);
    return;
  }
  std::vector<scrape::Proxy> added;
  for (std::size_t i = unchangedPrefix; i < results.size(); ++i)
    appendAlive(results[i], added);
  extend(std::move(added));
}

void WorkingPool::extend(std::vector<scrape::Proxy> added) {
  if (added.empty()) return;
  // Callers serialise changes, so the snapshot read here is the one replaced below.
  const PoolSnapshot old = current();
  auto next = std::make_shared<std::vector<scrape::Proxy>>();
  next->reserve(old->size() + added.size());
  next->insert(next->end(), old->begin(), old->end());
  next->insert(next->end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  const std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = std::move(next);
}

void WorkingPool::reset() {
  auto empty = std::make_shared<const std::vector<scrape::Proxy>>();
  const std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = std::move(empty);
}

void WorkingPool::append(const prober::Result& result) {
  std::vector<scrape::Proxy> added;
  appendAlive(result, added);
  extend(std::move(added));
}

PoolSnapshot WorkingPool::current() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return snapshot_;
}

}  // namespace qrl::endpoint

/*
 * Collects alive results in a store and hands readers views of it. Writers add to the store first
 * and then publish a new view under the mutex; current() copies the pointer under the same mutex.
 * A rebuild starts a new store instead of emptying the old one, which earlier snapshots still
 * share.
 */
#include "endpoint/working_pool.h"

namespace qrl::endpoint {
namespace {

// The record as the pool holds it: the protocol the test established replaces the listed one.
scrape::Proxy poolEntry(const prober::Result& result) {
  scrape::Proxy proxy = result.Proxy;
  if (!result.Protocol.empty()) proxy.Protocol = result.Protocol;
  return proxy;
}

}  // namespace

std::vector<scrape::Proxy> workingPool(const std::vector<prober::Result>& results, std::size_t limit) {
  std::vector<scrape::Proxy> pool;
  for (const auto& result : results) {
    if (limit > 0 && pool.size() >= limit) break;
    if (result.Alive) pool.push_back(poolEntry(result));
  }
  return pool;
}

WorkingPool::WorkingPool()
    : store_(std::make_shared<PoolStore>()), snapshot_(std::make_shared<const PoolView>()) {}

bool WorkingPool::push(const prober::Result& result) {
  if (!result.Alive) return false;
  store_->push(poolEntry(result));
  return true;
}

void WorkingPool::publish() {
  // Built before locking, so readers wait only for the pointer swap.
  auto next = std::make_shared<const PoolView>(store_, store_->size());
  const std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = std::move(next);
}

void WorkingPool::update(const std::vector<prober::Result>& results, std::size_t unchangedPrefix) {
  // A prefix longer than the results, such as 5 of 3, cannot be unchanged, so it rebuilds too.
  const bool rebuild = unchangedPrefix == 0 || unchangedPrefix > results.size();
  if (rebuild) store_ = std::make_shared<PoolStore>();
  bool added = false;
  // push() stands left of || so that it still runs once `added` is true.
  for (std::size_t i = rebuild ? 0 : unchangedPrefix; i < results.size(); ++i)
    added = push(results[i]) || added;
  // A rebuild publishes even with nothing alive, so the previous pool disappears.
  if (rebuild || added) publish();
}

void WorkingPool::reset() {
  store_ = std::make_shared<PoolStore>();
  publish();
}

void WorkingPool::append(const prober::Result& result) {
  if (push(result)) publish();
}

PoolSnapshot WorkingPool::current() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return snapshot_;
}

}  // namespace qrl::endpoint

#include "service/rate_limit.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qrl::service {
namespace {

// Idle histories dropped per new client: enough to keep pace with arrivals, few enough that one call
// never walks a long list while holding the lock.
constexpr int kIdleDropsPerArrival = 2;

}  // namespace

RateLimiter::RateLimiter(std::size_t perWindow, std::chrono::seconds window, std::size_t maxClients)
    // A limiter that may keep no history would forget every client at once and so limit nobody.
    : perWindow_(perWindow), window_(window), maxClients_(std::max<std::size_t>(maxClients, 1)) {}

void RateLimiter::forget(std::list<std::string>::iterator age) {
  clients_.erase(*age);
  byAge_.erase(age);
}

bool RateLimiter::allow(std::string_view client, Clock::time_point now) {
  // Events at or before the horizon have left the window ending at `now`.
  const Clock::time_point horizon = now - window_;
  std::string key(client);
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    // A client whose every event has left the window has no history that matters: forgetting it
    // changes no answer, and keeps the table small long before the bound is reached.
    for (int i = 0; i < kIdleDropsPerArrival && !byAge_.empty(); ++i) {
      const auto oldest = clients_.find(byAge_.front());
      if (!oldest->second.events.empty() && oldest->second.events.back() > horizon) break;
      forget(byAge_.begin());
    }
    if (clients_.size() >= maxClients_) forget(byAge_.begin());
    byAge_.push_back(key);
    try {
      it = clients_.emplace(std::move(key), Client{{}, std::prev(byAge_.end())}).first;
    } catch (...) {
      byAge_.pop_back();
      throw;
    }
  } else {
    byAge_.splice(byAge_.end(), byAge_, it->second.age);
  }

  std::deque<Clock::time_point>& events = it->second.events;
  while (!events.empty() && events.front() <= horizon)
    events.pop_front();
  if (events.size() >= perWindow_) return false;
  // Callers on several threads read the clock before taking the lock, so a time point may arrive a
  // little out of order; the history stays sorted so that its oldest event is always at the front.
  events.insert(std::upper_bound(events.begin(), events.end(), now), now);
  return true;
}

std::size_t RateLimiter::trackedClients() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace qrl::service

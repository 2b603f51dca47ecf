/*
 * Selects one proxy from a non-empty pool according to the configured mode, and derives the
 * session keys that the pinned modes look up. Both pick overloads go through pickFrom, which holds
 * the mutex for the whole selection, so the mode, round-robin position, pin table and random
 * generator change together. A pin stores the proxy's key rather than its index, so it stays valid
 * when positions in the pool shift.
 */
#include "endpoint/picker.h"

#include <algorithm>

#include "base/strings.h"
#include "endpoint/base64.h"
#include "endpoint/settings.h"

namespace qrl::endpoint {

UpstreamPicker::UpstreamPicker(std::string_view mode, std::int64_t rotateMin)
    : UpstreamPicker(
          mode, rotateMin, [] { return std::chrono::system_clock::now(); },
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())) {}

UpstreamPicker::UpstreamPicker(std::string_view mode, std::int64_t rotateMin, ClockFn clock,
                               std::uint64_t seed)
    : clock_(std::move(clock)), rng_(seed) {
  configure(mode, rotateMin);
}

void UpstreamPicker::configure(std::string_view mode, std::int64_t rotateMin) {
  std::string m = normalizeMode(mode);
  const std::lock_guard<std::mutex> lock(mu_);
  // The constructor comes through here too. Changing only the interval keeps existing pins, which
  // are then judged by the new interval at their next lookup.
  if (m != mode_) {
    sticky_.clear();
    rr_ = 0;
  }
  mode_ = std::move(m);
  rotate_ = std::chrono::minutes(rotateMin);
}

std::string UpstreamPicker::mode() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return mode_;
}

std::size_t UpstreamPicker::pinCount() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return sticky_.size();
}

// The caller holds mu_ and passes n of at least 1; with 0 the upper bound n - 1 would wrap round
// to the largest size.
std::size_t UpstreamPicker::drawLocked(std::size_t n) {
  std::uniform_int_distribution<std::size_t> dist(0, n - 1);
  return dist(rng_);
}

template <typename Pool>
std::optional<scrape::Proxy> UpstreamPicker::pickFrom(const Pool& pool, std::string_view sessionKey) {
  if (pool.empty()) return std::nullopt;
  const std::lock_guard<std::mutex> lock(mu_);
  const std::size_t n = pool.size();
  const auto size = static_cast<std::int64_t>(n);
  if (mode_ == "roundrobin") {
    // The position is reduced again because the pool may have shrunk since the last call: with rr_
    // at 7 and 5 proxies, index 2 is used and rr_ becomes 3.
    const std::int64_t i = rr_ % size;
    rr_ = (rr_ + 1) % size;
    return pool[static_cast<std::size_t>(i)];
  }
  if (mode_ == "sticky" || mode_ == "rotateN") {
    // Without a usable session key the draw is fresh and leaves no pin behind.
    if (sessionKey.empty() || sessionKey == ":") return pool[drawLocked(n)];
    const TimePoint now = clock_();
    const auto it = sticky_.find(std::string(sessionKey));
    if (it != sticky_.end()) {
      // Age counts from the assignment, and reuse does not renew it: with 10 minutes, a pin made
      // at 12:00 expires at 12:10 however often it was used.
      const bool expired = mode_ == "rotateN" && rotate_.count() > 0 && now - it->second.assigned >= rotate_;
      if (!expired) {
        for (const auto& proxy : pool) {
          if (proxy.Key() == it->second.key) return proxy;
        }
      }
    }
    // Reached when there is no pin, it expired, or its proxy left the pool. Sweeping before the
    // insert keeps the table at 4096 entries or fewer.
    sweepLocked(now);
    const scrape::Proxy& chosen = pool[drawLocked(n)];
    sticky_[std::string(sessionKey)] = Pin{chosen.Key(), now};
    return chosen;
  }
  return pool[drawLocked(n)];
}

std::optional<scrape::Proxy> UpstreamPicker::pick(const PoolView& pool, std::string_view sessionKey) {
  return pickFrom(pool, sessionKey);
}

std::optional<scrape::Proxy> UpstreamPicker::pick(const std::vector<scrape::Proxy>& pool,
                                                  std::string_view sessionKey) {
  return pickFrom(pool, sessionKey);
}

void UpstreamPicker::sweepLocked(TimePoint now) {
  const std::chrono::system_clock::duration limit =
      rotate_ > kMinPinAge ? std::chrono::system_clock::duration(rotate_) : kMinPinAge;
  std::erase_if(sticky_, [&](const auto& entry) { return now - entry.second.assigned >= limit; });
  if (sticky_.size() < kPinTableLimit) return;
  std::vector<std::pair<TimePoint, std::string>> byAge;
  byAge.reserve(sticky_.size());
  for (const auto& [key, pin] : sticky_)
    byAge.emplace_back(pin.assigned, key);
  // At 4096 pins this is 1024. nth_element moves that many of the oldest to the front without
  // sorting the rest.
  const std::size_t excess = sticky_.size() - kPinTrimTarget;
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(excess), byAge.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < excess; ++i)
    sticky_.erase(byAge[i].second);
}

std::string proxyAuthUser(std::string_view headerValue) {
  if (headerValue.size() <= 6 || !equalsIgnoreCaseAscii(headerValue.substr(0, 6), "Basic ")) return {};
  const auto decoded = decodeBase64(trimSpace(headerValue.substr(6)));
  if (!decoded) return {};
  const std::size_t colon = decoded->find(':');
  return colon == std::string::npos ? *decoded : decoded->substr(0, colon);
}

std::string stickyKeyFor(std::string_view proxyAuthorization, std::string_view clientHost) {
  std::string user = proxyAuthUser(proxyAuthorization);
  if (!user.empty()) return "u:" + user;
  return "ip:" + std::string(clientHost);
}

}  // namespace qrl::endpoint

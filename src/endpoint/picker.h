// Chooses the upstream proxy for each client request: random, round-robin, or pinned per session
// (timed or for as long as the proxy stays in the pool), with a bounded pin table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "endpoint/pool_view.h"
#include "scrape/proxy.h"

namespace qrl::endpoint {

// Pins are trimmed from this many entries down to kPinTrimTarget, oldest first.
inline constexpr std::size_t kPinTableLimit = 4096;
inline constexpr std::size_t kPinTrimTarget = 3072;
// The sweep never drops a pin younger than this (or than the rotation interval, when that is longer).
inline constexpr std::chrono::minutes kMinPinAge{30};

class UpstreamPicker {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using ClockFn = std::function<TimePoint()>;

  // Seeds the generator from the wall clock and reads the wall clock for pins.
  UpstreamPicker(std::string_view mode, std::int64_t rotateMin);
  // For tests: a fixed seed and a clock the test moves.
  UpstreamPicker(std::string_view mode, std::int64_t rotateMin, ClockFn clock, std::uint64_t seed);

  // A new mode (after normalisation) clears the pins and the round-robin position; the same mode keeps
  // both. The minutes are taken as given.
  void configure(std::string_view mode, std::int64_t rotateMin);

  // None only when the pool is empty; an empty pool changes no state.
  std::optional<scrape::Proxy> pick(const PoolView& pool, std::string_view sessionKey);
  std::optional<scrape::Proxy> pick(const std::vector<scrape::Proxy>& pool, std::string_view sessionKey);

  std::string mode() const;
  std::size_t pinCount() const;

 private:
  struct Pin {
    std::string key;
    TimePoint assigned;
  };
  template <typename Pool>
  std::optional<scrape::Proxy> pickFrom(const Pool& pool, std::string_view sessionKey);
  std::size_t drawLocked(std::size_t n);
  void sweepLocked(TimePoint now);

  ClockFn clock_;
  mutable std::mutex mu_;
  std::string mode_ = "random";
  std::chrono::minutes rotate_{0};
  std::int64_t rr_ = 0;
  std::unordered_map<std::string, Pin> sticky_;
  std::mt19937_64 rng_;
};

// The user name of a Basic Proxy-Authorization value, or empty text.
std::string proxyAuthUser(std::string_view headerValue);
// "u:" and the Proxy-Authorization user name when there is one, else "ip:" and the client's host.
std::string stickyKeyFor(std::string_view proxyAuthorization, std::string_view clientHost);

}  // namespace qrl::endpoint

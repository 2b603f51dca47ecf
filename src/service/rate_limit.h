// A per-client limit on how often something may happen in a sliding window (reports an hour per address).
// Memory stays bounded however many addresses arrive: beyond `maxClients` the least recently seen
// client's history is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qrl::service {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(std::size_t perWindow, std::chrono::seconds window, std::size_t maxClients = 100000);

  // True, and counted, when `client` has had fewer than `perWindow` allowed events in the window ending
  // at `now`. Thread-safe.
  bool allow(std::string_view client, Clock::time_point now = Clock::now());

  // How many clients' histories are kept: never more than `maxClients`.
  std::size_t trackedClients();

 private:
  struct Client {
    std::deque<Clock::time_point> events;
    std::list<std::string>::iterator age;
  };

  void forget(std::list<std::string>::iterator age);

  const std::size_t perWindow_;
  const std::chrono::seconds window_;
  const std::size_t maxClients_;
  std::mutex mu_;
  std::unordered_map<std::string, Client> clients_;
  std::list<std::string> byAge_;  // least recently seen first
};

}  // namespace qrl::service

#include "net/outbound_policy.h"

#include "base/format.h"
#include "net/public_address.h"

#ifdef QRL_TEST_HOOKS
#include <array>
#include <mutex>
#include <set>
#include <utility>
#endif

namespace qrl::net {

#ifdef QRL_TEST_HOOKS
namespace {

struct TestAllowance {
  std::mutex mu;
  std::set<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>> endpoints;
};

TestAllowance& allowance() {
  static TestAllowance a;
  return a;
}

bool allowedForTesting(const IpAddress& address, std::uint16_t port) {
  TestAllowance& a = allowance();
  const std::lock_guard<std::mutex> lock(a.mu);
  return a.endpoints.count({address.bytes(), port}) != 0;
}

}  // namespace

void allowEndpointForTesting(const IpAddress& address, std::uint16_t port) {
  TestAllowance& a = allowance();
  const std::lock_guard<std::mutex> lock(a.mu);
  a.endpoints.insert({address.bytes(), port});
}

void forgetEndpointForTesting(const IpAddress& address, std::uint16_t port) {
  TestAllowance& a = allowance();
  const std::lock_guard<std::mutex> lock(a.mu);
  a.endpoints.erase({address.bytes(), port});
}

void clearAllowedEndpointsForTesting() {
  TestAllowance& a = allowance();
  const std::lock_guard<std::mutex> lock(a.mu);
  a.endpoints.clear();
}
#endif

bool connectAllowed(AddressRule rule, const IpAddress& address, std::uint16_t port) {
  if (rule == AddressRule::kAny || !isBlockedIP(address)) return true;
#ifdef QRL_TEST_HOOKS
  return allowedForTesting(address, port);
#else
  (void)port;
  return false;
#endif
}

Status checkConnect(AddressRule rule, const IpAddress& address, std::uint16_t port) {
  if (connectAllowed(rule, address, port)) return {};
  return errorf("refusing to connect to private/loopback address %s", {address.toString()});
}

}  // namespace qrl::net

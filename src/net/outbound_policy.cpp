/*
 * Decides whether a connection may go to an address: connectAllowed gives the yes or no, and
 * checkConnect puts a refusal into words. The loopback-only rule is settled first, then the ranges
 * of isBlockedIP. With QRL_TEST_HOOKS, a blocked address is also looked up in a mutex-guarded set
 * of endpoints that the test functions fill and empty.
 */
#include "net/outbound_policy.h"

#include <array>

#include "base/format.h"
#include "net/public_address.h"

#ifdef QRL_TEST_HOOKS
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

bool isLoopbackIP(const IpAddress& address) {
  if (const auto v4 = address.asV4()) return (*v4)[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes() == kLoopback6;
}

bool connectAllowed(AddressRule rule, const IpAddress& address, std::uint16_t port) {
  // Returns before the test allowance is consulted, so an allowed endpoint cannot widen this rule.
  if (rule == AddressRule::kLoopbackOnly) return isLoopbackIP(address);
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
  // kAny never gets this far, since connectAllowed accepts it outright; the second message is
  // therefore the one for kPublicOnly.
  if (rule == AddressRule::kLoopbackOnly)
    return errorf("refusing to connect to non-loopback address %s", {address.toString()});
  return errorf("refusing to connect to private/loopback address %s", {address.toString()});
}

}  // namespace qrl::net

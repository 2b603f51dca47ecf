#include "net/outbound_policy.h"

#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"
#include "net/public_address.h"

namespace qrl::net {
namespace {

struct TestAllowance {
  std::mutex mu;
  std::set<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>> endpoints;
};

TestAllowance& allowance() {
  static TestAllowance a;
  return a;
}

}  // namespace

bool connectAllowed(AddressRule rule, const IpAddress& address, std::uint16_t port) {
  if (rule == AddressRule::kAny || !isBlockedIP(address)) return true;
  TestAllowance& a = allowance();
  const std::lock_guard<std::mutex> lock(a.mu);
  return a.endpoints.count({address.bytes(), port}) != 0;
}

Status checkConnect(AddressRule rule, const IpAddress& address, std::uint16_t port) {
  if (connectAllowed(rule, address, port)) return {};
  return errorf("refusing to connect to private/loopback address %s", {address.toString()});
}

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

}  // namespace qrl::net

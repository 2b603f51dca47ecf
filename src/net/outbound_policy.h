// Which addresses a direct request may connect to. Requests to addresses the user typed are held to the
// public-address rule on every connection they open, redirects included, because the up-front check of
// the typed URL cannot see a redirect or a second DNS answer.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "net/ip_address.h"

namespace qrl::net {

enum class AddressRule {
  kAny,         // requests through proxies under test, and to the program's own fixed services
  kPublicOnly,  // requests to addresses the user typed
  // Services of other programs on this machine, reached by a name that must lead back here: a name
  // that resolves elsewhere would hand our data to whoever controls its DNS answer.
  kLoopbackOnly,
};

// 127.0.0.0/8 (also IPv4-mapped) and ::1.
bool isLoopbackIP(const IpAddress& address);

bool connectAllowed(AddressRule rule, const IpAddress& address, std::uint16_t port);
// The same decision as an error: "refusing to connect to private/loopback address %s", or for
// kLoopbackOnly "refusing to connect to non-loopback address %s".
Status checkConnect(AddressRule rule, const IpAddress& address, std::uint16_t port);

#ifdef QRL_TEST_HOOKS
// Test builds only: lets kPublicOnly requests reach one loopback server, so the rule can be exercised
// against servers the test starts. Release builds have no such exception.
void allowEndpointForTesting(const IpAddress& address, std::uint16_t port);
void forgetEndpointForTesting(const IpAddress& address, std::uint16_t port);
void clearAllowedEndpointsForTesting();
#endif

}  // namespace qrl::net

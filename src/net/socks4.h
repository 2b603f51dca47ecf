// The SOCKS4 CONNECT exchange, spoken by the program itself: a 9-byte request with the target's IPv4
// address and an empty user id, and an 8-byte reply whose second byte 0x5A grants the connection.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/outbound_policy.h"
#include "net/resolver.h"
#include "net/socket.h"

namespace qrl::net {

// Resolves the target locally (the first IPv4 address in the resolver's order), connects to the proxy
// and asks it to connect onward. The time-out bounds the connect and, as a deadline, the exchange; the
// returned connection has no deadline and no unread reply bytes. The proxy address must be an address
// literal with a port; `proxyRule` decides at connect time whether it may be reached (by default only
// public addresses).
Expected<UniqueFd> socks4Dial(const ContextPtr& ctx, std::string_view proxyAddress, std::string_view target,
                              std::chrono::milliseconds timeout, const Resolver& resolver = systemResolver(),
                              AddressRule proxyRule = AddressRule::kPublicOnly);

// The exchange alone, for a target address already resolved.
Expected<UniqueFd> socks4Connect(const ContextPtr& ctx, std::string_view proxyAddress,
                                 const std::array<std::uint8_t, 4>& targetV4, std::uint16_t targetPort,
                                 std::chrono::milliseconds timeout,
                                 AddressRule proxyRule = AddressRule::kPublicOnly);

}  // namespace qrl::net

// The public-address rule: requests to addresses the user typed must not reach this machine or the local
// network.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/ip_address.h"
#include "net/resolver.h"

namespace qrl::net {

// Loopback, private, link-local, link-local multicast and unspecified addresses (an IPv4-mapped IPv6
// address is judged as its IPv4 address).
bool isBlockedIP(const IpAddress& address);

// Refuses URLs that are not http(s), have no host, or whose host is or resolves to a blocked address.
Status validatePublicURL(std::string_view url, const Resolver& resolver = systemResolver());

// The host rule alone, on a bare host name or address literal.
Status checkPublicHost(std::string_view host, const Resolver& resolver = systemResolver());

// Trims; prefixes "https://" unless the text already starts with "http://" or "https://".
std::string normalizeTargetURL(std::string_view text);

}  // namespace qrl::net

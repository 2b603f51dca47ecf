// The address a proxy is dialled at. A listed host keeps its text for display and export, but the
// connection goes to the address built from the values the host rule checked: "012.0.0.1" is twelve to
// that rule and would be ten (octal) to the C library or libcurl, so the text is never parsed again.
// Every connection to a proxy is also checked at connect time against the blocked ranges, so an address
// that slips past a parser still cannot reach this machine or its network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/ip_address.h"

namespace qrl::net {

// Reads a listed proxy host as the host rule does: an IPv4 dotted quad of four optionally signed decimal
// numbers in 0..255 (leading zeros carry no meaning), or, when the text has a ":", any standard IPv6
// text. None for anything else, host names included.
std::optional<IpAddress> parseListedHost(std::string_view host);

struct ProxyAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "203.0.113.9:8080" or "[2001:db8::7]:1080": canonical, so every reader of it sees the same address.
  std::string text() const;
};

// The dial address of a listed host and port; "invalid proxy address %q" when either does not read.
Expected<ProxyAddress> canonicalProxyAddress(std::string_view host, std::int64_t port);

// The connect-time rule for connections to proxies: refused with "refusing to connect to private/loopback
// address %s" when the address is loopback, private, link-local or unspecified.
Status checkProxyConnect(const IpAddress& ip, std::uint16_t port);

}  // namespace qrl::net

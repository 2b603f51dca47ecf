// The public-address rule for the automation sinks: a host (by literal, by name, or by every address its
// name resolves to) must not be this machine or the local network. The addresses returned are the ones
// that were checked; the sinks connect to those and never resolve the name a second time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/ip_address.h"
#include "net/resolver.h"

namespace qrl::automation {

// How a sink words its refusals; "%s" is the host, then the blocked address.
struct RefusalTexts {
  const char* literal;   // an address literal in a blocked range
  const char* loopback;  // "localhost" or a name under ".localhost"
  const char* resolved;  // a name one of whose addresses is blocked
};

inline constexpr RefusalTexts kFtpRefusals{"refusing private/loopback ftp host %s",
                                           "refusing loopback ftp host %s",
                                           "refusing ftp host %s (resolves to private/loopback %s)"};

// The addresses of `host` that may be dialled on `port`, or the refusal. A name that does not resolve
// passes with no addresses (the dial then fails).
Expected<std::vector<net::IpAddress>> checkedAddresses(std::string_view host, std::uint16_t port,
                                                       const net::Resolver& resolver,
                                                       const RefusalTexts& texts);

// "host:port" with port 21 added when absent; an IPv6 address gets its one pair of brackets.
std::string ftpHostWithPort(std::string_view host);

// The FTP host rule on a "host:port" text (the whole text is the host when it does not split).
Status validateFTPHost(std::string_view hostPort, const net::Resolver& resolver);

}  // namespace qrl::automation

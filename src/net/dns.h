// DNS queries with a deadline and cancellation (c-ares underneath): IPv4 addresses of several names at
// once, answers reported as they arrive, and reverse (PTR) look-ups. Only the DNS is asked: no hosts
// file, no search domains.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ip_address.h"

namespace qrl::net {

class DnsClient {
 public:
  // `servers` as "address:port" texts (an IPv6 address in brackets); empty means the system's resolver
  // configuration. Tests point it at a server of their own on loopback.
  explicit DnsClient(std::vector<std::string> servers = {});

  // Queries the IPv4 addresses of every name at once. `onAnswer(index, result)` runs on this thread once
  // per name, in the order the answers arrive; a name without addresses is an error ("no such host").
  // Returns when every name has been answered, or failed through the context's end or the resolver's own
  // time-outs (errors of kind kTimeout).
  using AnswerFn = std::function<void(std::size_t index, const Expected<std::vector<IpAddress>>& result)>;
  void lookupIPv4(const ContextPtr& ctx, const std::vector<std::string>& names,
                  const AnswerFn& onAnswer) const;

  // The names of an address's PTR records, the first one first, each ending in ".".
  Expected<std::vector<std::string>> lookupAddr(const ContextPtr& ctx, const IpAddress& address) const;

 private:
  std::vector<std::string> servers_;
};

// The reverse-look-up name of an address: "10.2.0.192.in-addr.arpa" for 192.0.2.10, nibbles under
// "ip6.arpa" for IPv6.
std::string reverseLookupName(const IpAddress& address);

}  // namespace qrl::net

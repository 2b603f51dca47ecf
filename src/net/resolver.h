// Host name resolution through the system resolver, replaceable so that tests never send DNS queries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.h"

namespace qrl::net {

// All IPv4 and IPv6 addresses of a name, in the resolver's order; empty when resolution fails.
using Resolver = std::function<std::vector<IpAddress>(std::string_view host)>;

const Resolver& systemResolver();

}  // namespace qrl::net

// Where the endpoint may connect for an upstream: the record's host parsed once into an address (never
// handed to a resolver or parsed again as text) and held to the public-address rule right before the
// connection is opened, so no pool entry can point the endpoint at this machine or the local network.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "scrape/proxy.h"

namespace qrl::endpoint {

// The upstream's address in canonical form, or "refusing upstream %s: ..." when it is not a plain
// address literal or lies in a blocked range.
Expected<boost::asio::ip::tcp::endpoint> upstreamEndpoint(const scrape::Proxy& upstream);

}  // namespace qrl::endpoint

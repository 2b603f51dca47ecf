#include "endpoint/upstream_address.h"

#include "base/format.h"
#include "net/proxy_address.h"

namespace qrl::endpoint {

Expected<boost::asio::ip::tcp::endpoint> upstreamEndpoint(const scrape::Proxy& upstream) {
  // The same reading of the listed host as the tester's, so the endpoint dials what was tested.
  const auto address = net::canonicalProxyAddress(upstream.Host, upstream.Port);
  if (!address) return errorf("refusing upstream %s: not an address literal", {upstream.Addr()});
  if (!net::checkProxyConnect(address->ip, address->port))
    return errorf("refusing upstream %s: private/loopback address", {upstream.Addr()});
  namespace ip_ns = boost::asio::ip;
  if (const auto v4 = address->ip.asV4())
    return boost::asio::ip::tcp::endpoint(ip_ns::address_v4(*v4), address->port);
  return boost::asio::ip::tcp::endpoint(ip_ns::address_v6(address->ip.bytes()), address->port);
}

}  // namespace qrl::endpoint

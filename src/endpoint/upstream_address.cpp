#include "endpoint/upstream_address.h"

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"

namespace qrl::endpoint {
namespace {

// Dotted quads are decimal in every part, leading zeros included ("012.0.0.1" is 12.0.0.1), as the
// proxy lists mean them.
std::optional<net::IpAddress> parseHost(const std::string& host) {
  if (host.find(':') != std::string::npos) return net::IpAddress::parse(host);
  const auto parts = split(host, ".");
  if (parts.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 4> b{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 3) return std::nullopt;
    for (const char c : parts[i])
      if (c < '0' || c > '9') return std::nullopt;
    const auto v = parseInt(parts[i]);
    if (!v || *v > 255) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(*v);
  }
  return net::IpAddress::v4(b[0], b[1], b[2], b[3]);
}

}  // namespace

Expected<boost::asio::ip::tcp::endpoint> upstreamEndpoint(const scrape::Proxy& upstream) {
  const auto ip = parseHost(upstream.Host);
  if (!ip || upstream.Port < 1 || upstream.Port > 65535)
    return errorf("refusing upstream %s: not an address literal", {upstream.Addr()});
  const auto port = static_cast<std::uint16_t>(upstream.Port);
  if (!net::connectAllowed(net::AddressRule::kPublicOnly, *ip, port))
    return errorf("refusing upstream %s: private/loopback address", {upstream.Addr()});
  namespace ip_ns = boost::asio::ip;
  if (const auto v4 = ip->asV4()) return boost::asio::ip::tcp::endpoint(ip_ns::address_v4(*v4), port);
  return boost::asio::ip::tcp::endpoint(ip_ns::address_v6(ip->bytes()), port);
}

}  // namespace qrl::endpoint

/*
 * Turns a listed host and port into the address to dial and its canonical text, and holds proxy
 * connections to the public-only rule. canonicalProxyAddress relies on parseListedHost for the
 * host and checks the port itself; text() then prints from the parsed bytes, not from the listed
 * text.
 */
#include "net/proxy_address.h"

#include "base/format.h"
#include "base/strings.h"
#include "net/outbound_policy.h"

namespace qrl::net {

std::optional<IpAddress> parseListedHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return IpAddress::parse(host);
  // Four parts split on ".", each read as `parseInt` reads a number; extractors call this for every
  // candidate, so the parts are not copied.
  std::uint8_t octets[4] = {};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The fourth part runs to the end of the text, so "1.2.3.4.5" leaves "4.5" there and is
    // refused for its dot, while "1.2.3" fails here for want of a third dot.
    const std::size_t dot = i < 3 ? host.find('.', start) : host.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = host.substr(start, dot - start);
    if (i == 3 && part.find('.') != std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> v = parseInt(part);
    // Checked on the 64-bit value, before the narrowing below could turn 256 into 0.
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(*v);
    start = dot + 1;
  }
  return IpAddress::v4(octets[0], octets[1], octets[2], octets[3]);
}

std::string ProxyAddress::text() const {
  const std::string host = ip.toString();
  const std::string portText = std::to_string(port);
  return ip.isV4() ? host + ":" + portText : "[" + host + "]:" + portText;
}

Expected<ProxyAddress> canonicalProxyAddress(std::string_view host, std::int64_t port) {
  const std::optional<IpAddress> ip = parseListedHost(host);
  // The range is tested before the cast to 16 bits, which would make 65537 port 1.
  if (!ip || port < 1 || port > 65535) {
    std::string shown(host);
    if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
    return errorf("invalid proxy address %q", {shown + ":" + std::to_string(port)});
  }
  return ProxyAddress{*ip, static_cast<std::uint16_t>(port)};
}

Status checkProxyConnect(const IpAddress& ip, std::uint16_t port) {
  return checkConnect(AddressRule::kPublicOnly, ip, port);
}

}  // namespace qrl::net

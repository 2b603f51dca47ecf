#include "automation/destination.h"

#include "base/format.h"
#include "base/strings.h"
#include "net/outbound_policy.h"
#include "net/socket.h"

namespace qrl::automation {

Expected<std::vector<net::IpAddress>> checkedAddresses(std::string_view host, std::uint16_t port,
                                                       const net::Resolver& resolver,
                                                       const RefusalTexts& texts) {
  if (const auto literal = net::IpAddress::parse(host)) {
    if (!net::connectAllowed(net::AddressRule::kPublicOnly, *literal, port))
      return errorf(texts.literal, {host});
    return std::vector<net::IpAddress>{*literal};
  }
  const std::string lower = toLowerAscii(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return errorf(texts.loopback, {host});
  std::vector<net::IpAddress> addresses = resolver(host);
  for (const net::IpAddress& address : addresses) {
    if (!net::connectAllowed(net::AddressRule::kPublicOnly, address, port)) {
      return errorf(texts.resolved, {host, address.toString()});
    }
  }
  return addresses;
}

std::string ftpHostWithPort(std::string_view host) {
  if (auto split = net::splitHostPort(host)) return std::string(host);
  if (host.starts_with('[') && host.ends_with(']')) return std::string(host) + ":21";
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:21";
  return std::string(host) + ":21";
}

Status validateFTPHost(std::string_view hostPort, const net::Resolver& resolver) {
  std::string host(hostPort);
  std::uint16_t port = 21;
  if (auto split = net::splitHostPort(hostPort)) {
    host = split->host;
    if (auto n = parseInt(split->port); n && *n > 0 && *n <= 65535) port = static_cast<std::uint16_t>(*n);
  }
  if (host.empty()) return Error("missing ftp host");
  auto checked = checkedAddresses(host, port, resolver, kFtpRefusals);
  if (!checked) return checked.error();
  return {};
}

}  // namespace qrl::automation

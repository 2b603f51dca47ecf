/*
 * Looks host names up with getaddrinfo and offers that lookup as the shared default Resolver. A
 * failed lookup yields an empty vector, without its reason.
 */
#include "net/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

namespace qrl::net {
namespace {

std::vector<IpAddress> resolveWithSystem(std::string_view host) {
  std::vector<IpAddress> out;
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) return out;
  // Frees the list on every way out, including an exception from push_back.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, freeaddrinfo);
  for (const addrinfo* ai = raw; ai != nullptr; ai = ai->ai_next) {
    if (const auto decoded = IpAddress::fromSockaddr(ai->ai_addr, ai->ai_addrlen))
      out.push_back(decoded->first);
  }
  return out;
}

}  // namespace

const Resolver& systemResolver() {
  static const Resolver resolver = resolveWithSystem;
  return resolver;
}

}  // namespace qrl::net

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
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) return out;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, freeaddrinfo);
  for (const addrinfo* ai = raw; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa{};
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &sa.sin_addr, 4);
      out.push_back(IpAddress::v4(b[0], b[1], b[2], b[3]));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa{};
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sa.sin6_addr, 16);
      out.push_back(IpAddress::v6(b));
    }
  }
  return out;
}

}  // namespace

const Resolver& systemResolver() {
  static const Resolver resolver = resolveWithSystem;
  return resolver;
}

}  // namespace qrl::net

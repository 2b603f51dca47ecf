#include "net/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace qrl::net {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (copy.find(':') == std::string::npos) {
    in_addr a4{};
    if (inet_pton(AF_INET, copy.c_str(), &a4) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a4, 4);
    return v4(b[0], b[1], b[2], b[3]);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, copy.c_str(), &a6) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &a6, 16);
  return v6(b);
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
  ip.v4_ = true;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<std::pair<IpAddress, std::uint16_t>> IpAddress::fromSockaddr(const void* sa, std::size_t len) {
  sa_family_t family = 0;
  if (len < sizeof family) return std::nullopt;
  // Copied out rather than read through a cast pointer, so the buffer needs no particular
  // alignment.
  std::memcpy(&family, static_cast<const char*>(sa) + offsetof(sockaddr, sa_family), sizeof family);
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    // Only the port is swapped to host order (bytes 0x1F 0x90 become 8080); the address bytes stay
    // in network order, as bytes_ holds them.
    return std::pair{v4(b[0], b[1], b[2], b[3]), ntohs(in.sin_port)};
  }
  if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return std::pair{v6(b), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

bool IpAddress::isV4Mapped() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

std::optional<std::array<std::uint8_t, 4>> IpAddress::asV4() const {
  if (!v4_ && !isV4Mapped()) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string IpAddress::toString() const {
  // Room for the longest IPv6 text and its terminator, so either inet_ntop call fits.
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto v = asV4(); v && v4_) {
    inet_ntop(AF_INET, v->data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

}  // namespace qrl::net

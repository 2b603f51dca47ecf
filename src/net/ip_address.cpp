#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace qrl::net {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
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
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto v = asV4(); v && v4_) {
    inet_ntop(AF_INET, v->data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

}  // namespace qrl::net

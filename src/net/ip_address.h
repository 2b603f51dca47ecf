// IP addresses in their standard text forms, parsed strictly (no leading zeros in IPv4, no zones).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qrl::net {

class IpAddress {
 public:
  // Dotted-quad IPv4 or any standard IPv6 text (an embedded dotted quad included). No brackets, no zone.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // The address and port of an AF_INET or AF_INET6 socket address; none for other families or lengths.
  static std::optional<std::pair<IpAddress, std::uint16_t>> fromSockaddr(const void* sa, std::size_t len);

  bool isV4() const { return v4_; }
  // The 16-byte form; an IPv4 address is held as ::ffff:a.b.c.d.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // An IPv6 text of the form ::ffff:a.b.c.d.
  bool isV4Mapped() const;
  // The IPv4 address of a v4 or v4-mapped address.
  std::optional<std::array<std::uint8_t, 4>> asV4() const;

  // Canonical text: dotted quad for IPv4 (and v4-mapped), RFC 5952 for IPv6.
  std::string toString() const;

  bool operator==(const IpAddress& other) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool v4_ = false;
};

}  // namespace qrl::net

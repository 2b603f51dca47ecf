/*
 * Judges whether a URL, a host or an address is public. validatePublicURL checks the scheme and
 * the host's presence, then hands the host to checkPublicHost, which judges a literal directly and
 * a name by the addresses the resolver returns; both routes end in isBlockedIP. normalizeTargetURL
 * only completes a text and validates nothing.
 */
#include "net/public_address.h"

#include "base/format.h"
#include "base/strings.h"
#include "net/url.h"

namespace qrl::net {

bool isBlockedIP(const IpAddress& address) {
  if (const auto v4 = address.asV4()) {
    const auto [a, b, c, d] = *v4;
    if (a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return true;
    if (a == 169 && b == 254) return true;
    if (a == 224 && b == 0 && c == 0) return true;
    return a == 0 && b == 0 && c == 0 && d == 0;
  }
  const auto& x = address.bytes();
  bool allZero = true;
  // Stops before the last byte, which alone tells ::1 and :: from other addresses.
  for (int i = 0; i < 15; ++i)
    allZero = allZero && x[i] == 0;
  if (allZero && (x[15] == 1 || x[15] == 0)) return true;  // ::1 and ::
  if ((x[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  // The mask keeps the top two bits of the second byte, so fe80 through febf match and fec0 does
  // not.
  if (x[0] == 0xFE && (x[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return x[0] == 0xFF && (x[1] & 0x0F) == 0x02;            // link-local scope multicast
}

Status checkPublicHost(std::string_view host, const Resolver& resolver) {
  if (const auto literal = IpAddress::parse(host)) {
    if (isBlockedIP(*literal)) return errorf("refusing private/loopback host %s", {host});
    return {};
  }
  // Localhost names are refused in any letter case without asking the resolver.
  const std::string lower = toLowerAscii(host);
  if (lower == "localhost" || lower.ends_with(".localhost"))
    return errorf("refusing loopback host %s", {host});
  for (const IpAddress& address : resolver(host)) {
    // One blocked address refuses the name, even among public ones, as a connection might use any
    // of them. An empty answer refuses nothing.
    if (isBlockedIP(address)) {
      return errorf("refusing host %s (resolves to private/loopback %s)", {host, address.toString()});
    }
  }
  return {};
}

Status validatePublicURL(std::string_view url, const Resolver& resolver) {
  auto parsed = parseUrl(url);
  if (!parsed) return errorf("invalid url: %w", {parsed.error()});
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return errorf("unsupported scheme %q", {parsed->scheme});
  }
  const std::string host = parsed->hostname();
  if (host.empty()) return Error("missing host");
  return checkPublicHost(host, resolver);
}

std::string normalizeTargetURL(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return {};
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
  return "https://" + std::string(trimmed);
}

}  // namespace qrl::net

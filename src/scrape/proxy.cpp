#include "scrape/proxy.h"

#include <vector>

#include "base/strings.h"
#include "net/ip_address.h"
#include "net/proxy_address.h"

namespace qrl::scrape {

std::string Proxy::Addr() const {
  const std::string port = std::to_string(Port);
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + port;
  return Host + ":" + port;
}

std::string Proxy::Key() const {
  std::string key = Protocol + "|" + Addr();
  if (HasAuth) key += "|" + User + ":" + Pass;
  return key;
}

Json toJson(const Proxy& proxy) {
  Json out = Json::object();
  out["host"] = proxy.Host;
  out["port"] = proxy.Port;
  if (!proxy.Protocol.empty()) out["protocol"] = proxy.Protocol;
  if (proxy.SourceID != 0) out["source_id"] = proxy.SourceID;
  if (!proxy.User.empty()) out["user"] = proxy.User;
  if (!proxy.Pass.empty()) out["pass"] = proxy.Pass;
  if (proxy.HasAuth) out["has_auth"] = true;
  return out;
}

bool proxyFromJson(const Json& value, Proxy& out) {
  out = Proxy{};
  if (value.is_null()) return true;
  JsonFieldReader reader(value);
  if (!reader.isObject()) return false;
  reader.read("host", out.Host);
  reader.read("port", out.Port);
  reader.read("protocol", out.Protocol);
  reader.read("source_id", out.SourceID);
  reader.read("user", out.User);
  reader.read("pass", out.Pass);
  reader.read("has_auth", out.HasAuth);
  return !reader.failed();
}

std::optional<std::int64_t> parsePort(std::string_view text) {
  const std::optional<std::int64_t> port = parseInt(trimSpace(text));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return port;
}

bool validHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return validHost6(host);
  // The same reading that builds the address a proxy is dialled at, so the values checked here are the
  // values connected to.
  const std::optional<net::IpAddress> ip = net::parseListedHost(host);
  if (!ip) return false;
  const auto octets = *ip->asV4();
  const std::int64_t a = octets[0], b = octets[1];
  // Private, loopback, link-local, shared (carrier-grade NAT), multicast and reserved ranges never hold a
  // proxy reachable from here, and public lists are full of them; testing them would only waste time or
  // probe the user's own network.
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a >= 224) return false;
  return true;
}

bool validHost6(std::string_view host) {
  const std::optional<net::IpAddress> ip = net::IpAddress::parse(host);
  if (!ip) return false;
  // An IPv4 address (plain or mapped) must go through the dotted-quad rules, never around them.
  if (ip->isV4() || ip->isV4Mapped()) return false;
  const auto& b = ip->bytes();
  bool allZero = true;
  for (int i = 0; i < 15; ++i)
    allZero = allZero && b[i] == 0;
  if (allZero && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xFF) return false;                           // ff00::/8
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  return true;
}

std::string knownProtocol(std::string_view text) {
  if (text == "http" || text == "https" || text == "socks4" || text == "socks5") return std::string(text);
  return {};
}

}  // namespace qrl::scrape

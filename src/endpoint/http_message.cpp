/*
 * Turns the text of a proxy request into a checked destination, filters header fields for the next
 * hop, recognizes requests aimed at the endpoint itself and builds error replies. Everything here
 * works on its arguments alone and keeps no state. Both the routing of a request and the test for
 * the endpoint's own address split "host:port" with the same helper, but only routing then applies
 * the strict host and port checks. Those checks matter because the accepted host and port are
 * written unescaped into request lines and Host fields.
 */
#include "endpoint/http_message.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "net/ip_address.h"
#include "net/socket.h"

namespace qrl::endpoint {
namespace {

// Splits "host[:port]" where the host may be a bracketed IPv6 literal; the port is empty when absent.
bool splitAuthority(std::string_view authority, std::string& host, std::string& port) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the host: "[::1]:8080" gives "[::1]" and "8080".
    host = std::string(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    // Only a port may follow the bracket, so "[::1]x" is refused.
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    return true;
  }
  if (authority.find(':') != colon) return false;  // an IPv6 literal must be bracketed
  host = std::string(authority.substr(0, colon));
  // "example.com:" leaves the port empty, which callers treat like an absent one.
  port = std::string(authority.substr(colon + 1));
  return true;
}

// The length limit comes before parsing, so long digit runs are refused early. "99999" passes it
// and fails the range; the sign tests refuse "+80".
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  const auto n = parseInt(port);
  return n && *n >= 1 && *n <= 65535 && port.front() != '+' && port.front() != '-';
}

}  // namespace

bool plainHostName(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The size test excludes "[]" and keeps the subtraction from going below zero for a lone "[".
    return host.size() > 2 && host.back() == ']' && net::IpAddress::parse(host.substr(1, host.size() - 2));
  }
  // An allow-list, so blanks, line breaks, '@', '/' and ':' are refused without being listed.
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ForwardTarget::hostField() const {
  const bool defaultPort = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  return defaultPort ? host : hostPort();
}

Expected<ForwardTarget> forwardTarget(std::string_view requestTarget, std::string_view hostField) {
  ForwardTarget t;
  std::string_view authority;
  std::string_view rest;
  const std::size_t sep = requestTarget.find("://");
  if (!requestTarget.empty() && requestTarget.front() != '/' && sep != std::string_view::npos) {
    t.scheme = toLowerAscii(requestTarget.substr(0, sep));
    const std::string_view after = requestTarget.substr(sep + 3);
    // A query or fragment may follow the host directly, without a slash; with none of the three,
    // end is npos and the authority takes everything.
    const std::size_t end = after.find_first_of("/?#");
    authority = after.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    // User information in the URL is not passed on.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
  } else {
    // Only the origin form ("/path?query") may name no host; an authority ("example.com:443", the
    // CONNECT form) or "*" in a plain request would be passed upstream as a malformed request line.
    if (!requestTarget.empty() && requestTarget.front() != '/')
      return errorf("invalid request target %q", {requestTarget});
    t.scheme = "http";
    rest = requestTarget;
  }
  if (authority.empty()) authority = trimSpace(hostField);
  if (authority.empty()) return Error("missing target host");
  if (t.scheme != "http" && t.scheme != "https") return errorf("unsupported protocol scheme %q", {t.scheme});
  if (!splitAuthority(authority, t.host, t.port) || !plainHostName(t.host))
    return errorf("invalid target host %q", {authority});
  // Filled in before the check, so validPort sees the port that will really be used.
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : "80";
  if (!validPort(t.port)) return errorf("invalid target port %q", {t.port});
  // A fragment has meaning only to the client and is not part of a request.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  t.originForm = rest.empty() ? "/" : (rest.front() == '?' ? "/" + std::string(rest) : std::string(rest));
  t.absoluteForm = t.scheme + "://" + t.hostField() + t.originForm;
  return t;
}

// Needs two passes, since a Connection field may stand after the fields it names. With
// "Connection: close, X-Trace", "close" and "x-trace" join the set, and the second pass drops
// X-Trace wherever it stands.
HeaderList forwardedFields(const HeaderList& fields) {
  std::set<std::string> drop = {"connection", "keep-alive",     "proxy-connection",  "proxy-authorization",
                                "te",         "trailer",        "transfer-encoding", "upgrade",
                                "host",       "content-length", "proxy-authenticate"};
  for (const auto& [name, value] : fields) {
    if (!equalsIgnoreCaseAscii(name, "connection")) continue;
    for (std::string_view token : split(value, ",")) {
      token = trimSpace(token);
      if (!token.empty()) drop.insert(toLowerAscii(token));
    }
  }
  HeaderList out;
  for (const auto& field : fields) {
    if (drop.count(toLowerAscii(field.first)) == 0) out.push_back(field);
  }
  return out;
}

bool namesEndpoint(std::string_view hostField, std::uint16_t endpointPort) {
  std::string host, port;
  if (!splitAuthority(trimSpace(hostField), host, port)) return false;
  // A Host field without a port means 80, so it matches only an endpoint listening there.
  if (port.empty()) port = "80";
  if (port != std::to_string(endpointPort)) return false;
  std::string name = toLowerAscii(host);
  // A fully qualified name may end in a dot: "localhost." counts as "localhost".
  while (!name.empty() && name.back() == '.')
    name.pop_back();
  // ".localhost" has 10 characters, so the size test demands at least one more in front of it.
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  const auto ip = net::IpAddress::parse(name);
  if (!ip) return false;
  // The whole 127.x.x.x range is loopback; the unspecified address counts as this machine too.
  if (const auto v4 = ip->asV4()) return (*v4)[0] == 127 || (*v4 == std::array<std::uint8_t, 4>{0, 0, 0, 0});
  return *ip == *net::IpAddress::parse("::1") || *ip == *net::IpAddress::parse("::");
}

// A status outside the switch keeps its number and gets the reason "Error". The length includes
// the added line feed: "missing target host" has 19 characters, so 20 is sent.
std::string errorReply(int status, std::string_view text) {
  const char* reason = "Error";
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    default:
      break;
  }
  const std::string body = std::string(text) + "\n";
  return formatf(
             "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
             "nosniff\r\n"
             "Content-Length: %d\r\nConnection: close\r\n\r\n",
             {status, reason, body.size()}) +
         body;
}

}  // namespace qrl::endpoint

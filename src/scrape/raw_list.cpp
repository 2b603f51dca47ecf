#include "scrape/raw_list.h"

#include <string>
#include <unordered_set>

#include "base/huge_pages.h"
#include "base/strings.h"
#include "scrape/host_port_scan.h"

namespace qrl::scrape {
namespace {

// Latin-1 makes every byte one character, so bodies in any encoding (or none) are searched byte by byte
// and nothing is skipped as invalid UTF-8. Errors are not logged: the process prints nothing of its own.
RE2::Options patternOptions() {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  return opt;
}

std::string_view view(const re2::StringPiece& piece) {
  return {piece.data(), piece.size()};
}

// The protocol a scheme written in the text names, in any letter case; empty when it names none.
std::string_view schemeProtocol(std::string_view scheme) {
  for (const std::string_view name : {"http", "https", "socks4", "socks5"}) {
    if (equalsIgnoreCaseAscii(scheme, name)) return name;
  }
  return {};
}

// The scanners hand over two to five digits (an IPv6 port is cut at five), so no sign, space or overflow
// can occur here; 0 and values above 65535 are refused as `parsePort` refuses them.
std::optional<std::int64_t> scannedPort(std::string_view digits) {
  std::int64_t value = 0;
  for (const char c : digits)
    value = value * 10 + (c - '0');
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

// Builds the record for an acceptable match in place.
void appendMatch(const HostPortMatch& m, std::string_view typeHint, std::int64_t sourceId,
                 std::vector<Proxy>& out) {
  const std::optional<std::int64_t> port = scannedPort(m.port);
  if (!port || !validHost(m.host)) return;
  std::string_view protocol = schemeProtocol(m.scheme);
  if (protocol.empty()) protocol = typeHint;
  Proxy& record = out.emplace_back();
  record.Host.assign(m.host);
  record.Port = *port;
  record.Protocol.assign(protocol);
  record.SourceID = sourceId;
}

std::string_view trimBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

const RE2& authLinePattern() {
  static const RE2 re(
      R"((?i)^(?:(socks5|socks4|https?)://)?(\d{1,3}(?:\.\d{1,3}){3}|\[[0-9a-f:]+\]):(\d{2,5}):([^:]+):(.*)$)",
      patternOptions());
  return re;
}

const RE2& ipv4PortPattern() {
  static const RE2 re(
      R"((?i)(?:^|[^0-9.])(?:(socks5|socks4|https?)://)?(\d{1,3}(?:\.\d{1,3}){3}):(\d{2,5})\b)",
      patternOptions());
  return re;
}

const RE2& ipv6PortPattern() {
  static const RE2 re(R"((?i)(?:(socks5|socks4|https?)://)?\[([0-9a-f:]+)\]:(\d{2,5}))", patternOptions());
  return re;
}

std::vector<Proxy> extractHostPort(std::string_view body, std::string_view typeHint, std::int64_t sourceId) {
  // Bodies of many megabytes hold hundreds of thousands of addresses. Counting them first (the scan
  // reads the text at several hundred MiB/s) lets the records be built once, in room reserved for all of
  // them, instead of keeping a second list of every match or moving records while the list grows.
  std::size_t matches = 0;
  const HostPortSink count = [&matches](const HostPortMatch&) { ++matches; };
  scanIPv4Port(body, count);
  scanIPv6Port(body, count);
  std::vector<Proxy> out;
  out.reserve(matches);
  adviseHugePages(out.data(), out.capacity() * sizeof(Proxy));
  const HostPortSink build = [&](const HostPortMatch& m) { appendMatch(m, typeHint, sourceId, out); };
  scanIPv4Port(body, build);
  scanIPv6Port(body, build);
  return out;
}

std::optional<Proxy> parseAuthLine(std::string_view line) {
  re2::StringPiece g[6];
  if (!authLinePattern().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH,
                               g, 6)) {
    return std::nullopt;
  }
  const std::string_view host = trimBrackets(view(g[2]));
  const std::optional<std::int64_t> port = parsePort(view(g[3]));
  if (!port || !validHost(host)) return std::nullopt;
  return Proxy{.Host = std::string(host),
               .Port = *port,
               .Protocol = toLowerAscii(view(g[1])),
               .SourceID = 0,
               .User = std::string(view(g[4])),
               .Pass = std::string(view(g[5])),
               .HasAuth = true};
}

std::vector<Proxy> ParseRawListAuth(std::string_view text) {
  std::vector<Proxy> found;
  for (const std::string_view piece : split(text, "\n")) {
    const std::string_view line = trimSpace(piece);
    if (line.empty()) continue;
    if (std::optional<Proxy> withAuth = parseAuthLine(line)) {
      found.push_back(std::move(*withAuth));
      continue;
    }
    std::vector<Proxy> plain = extractHostPort(line, "", 0);
    found.insert(found.end(), std::make_move_iterator(plain.begin()), std::make_move_iterator(plain.end()));
  }
  return Dedup(found);
}

std::vector<Proxy> Dedup(const std::vector<Proxy>& proxies) {
  std::unordered_set<std::string> seen;
  seen.reserve(proxies.size());
  std::vector<Proxy> out;
  out.reserve(proxies.size());
  for (const Proxy& p : proxies) {
    if (seen.insert(p.Key()).second) out.push_back(p);
  }
  return out;
}

}  // namespace qrl::scrape

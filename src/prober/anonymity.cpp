/*
 * Grades how much a proxy gives away by fetching a page that echoes the request and searching the
 * reply for the caller's own address and for proxy headers. Tester::DiscoverPublicIP stores that
 * address in PublicIP, and Tester::classifyAnonymity reads it, so discovery has to come first for
 * a "transparent" verdict to be possible.
 */
#include "prober/anonymity.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "net/ip_address.h"
#include "prober/tester.h"

namespace qrl::prober {
namespace {

struct ZonedAddress {
  net::IpAddress ip;
  std::string zone;
  bool operator==(const ZonedAddress&) const = default;
};

std::optional<ZonedAddress> parseZoned(std::string_view text) {
  std::string zone;
  if (const std::size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    text = text.substr(0, pct);
    if (zone.empty() || text.find(':') == std::string_view::npos) return std::nullopt;
  }
  const auto ip = net::IpAddress::parse(text);
  if (!ip) return std::nullopt;
  return ZonedAddress{*ip, zone};
}

const RE2& candidatePattern() {
  // Built once and shared by later calls. Latin-1 makes RE2 match byte by byte, so a body that is
  // not valid UTF-8 can still be searched.
  static const RE2 re("[0-9A-Fa-f:.]{2,45}", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }());
  return re;
}

}  // namespace

std::string anonymityOf(std::string_view body, const std::string& publicIP) {
  // The strongest finding is tested first. The empty check matters because bodyRevealsIP would
  // search for an empty text, which is found in any body.
  if (!publicIP.empty() && bodyRevealsIP(body, publicIP)) return "transparent";
  if (const auto shows = echoShowsProxyHeader(body)) return *shows ? "anonymous" : "elite";
  const std::string lower = toLowerUnicode(body);
  for (const char* h : kProxyRevealingHeaders) {
    if (lower.find(h) != std::string::npos) return "anonymous";
  }
  return "elite";
}

bool bodyRevealsIP(std::string_view body, std::string_view address) {
  const auto own = parseZoned(trimSpace(address));
  // An address that does not parse is looked for as literal text.
  if (!own) return body.find(address) != std::string_view::npos;
  const re2::StringPiece whole(body.data(), body.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos < body.size() && candidatePattern().Match(whole, pos, body.size(), RE2::UNANCHORED, &match, 1)) {
    std::string_view candidate(match.data(), match.size());
    // The offset counts from the start of the body and moves past the whole match, before the dots
    // are trimmed, so the loop always advances.
    pos = static_cast<std::size_t>(match.data() - body.data()) + match.size();
    while (!candidate.empty() && candidate.front() == '.')
      candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == '.')
      candidate.remove_suffix(1);
    if (const auto seen = parseZoned(candidate); seen && *seen == *own) return true;
  }
  return false;
}

// An HTTP proxy only tunnels https traffic and cannot add headers to it, so the echo is asked over
// plain http, where such headers can show.
std::string echoURLFor(const std::string& endpoint, const std::string& protocol) {
  if ((protocol == "http" || protocol == "https") && endpoint.starts_with("https://")) {
    return "http://" + endpoint.substr(8);
  }
  return endpoint;
}

Task<std::string> Tester::classifyAnonymity(ContextPtr ctx, net::HttpOptions client, std::string protocol,
                                            std::int64_t rotation) const {
  const auto& endpoints = headerEchoEndpoints();
  if (endpoints.empty()) co_return std::string("unknown");
  const auto n = static_cast<std::int64_t>(endpoints.size());
  // The second modulo keeps the index in range for a negative rotation: with n = 3, -1 gives -1,
  // then 2, then 2.
  const std::string& endpoint = endpoints[static_cast<std::size_t>(((rotation % n) + n) % n)];
  auto body = co_await httpGetAsync(std::move(ctx), std::move(client), echoURLFor(endpoint, protocol));
  if (!body) co_return std::string("unknown");
  // PublicIP is read after the download, so the Tester must outlive the coroutine.
  co_return anonymityOf(*body, PublicIP);
}

// Tries the endpoints in order and keeps the first non-empty answer. If none gives one, PublicIP
// is left unchanged and the last failure is returned.
Status Tester::DiscoverPublicIP(const ContextPtr& ctx) {
  net::HttpOptions direct;
  direct.timeout = Timeout;
  direct.maxRedirects = 10;
  std::optional<Error> last;
  for (const std::string& endpoint : addressEchoEndpoints()) {
    auto body = httpGet(ctx, direct, endpoint);
    if (!body) {
      last = body.error();
      continue;
    }
    const std::string_view text = trimSpace(*body);
    if (!text.empty()) {
      PublicIP = std::string(text);
      return {};
    }
    last = errorf("empty IP from %s", {endpoint});
  }
  return last.value_or(Error("no address-echo endpoint"));
}

}  // namespace qrl::prober

#include "prober/anonymity.h"

#include <re2/re2.h>

#include <map>

#include "base/format.h"
#include "base/json_doc.h"
#include "base/strings.h"
#include "base/untrusted_json.h"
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
  if (!publicIP.empty() && bodyRevealsIP(body, publicIP)) return "transparent";
  if (const auto keys = echoHeaderKeys(body)) {
    for (const char* h : kProxyRevealingHeaders) {
      if (keys->count(h) != 0) return "anonymous";
    }
    return "elite";
  }
  const std::string lower = toLowerUnicode(body);
  for (const char* h : kProxyRevealingHeaders) {
    if (lower.find(h) != std::string::npos) return "anonymous";
  }
  return "elite";
}

bool bodyRevealsIP(std::string_view body, std::string_view address) {
  const auto own = parseZoned(trimSpace(address));
  if (!own) return body.find(address) != std::string_view::npos;
  const re2::StringPiece whole(body.data(), body.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos < body.size() && candidatePattern().Match(whole, pos, body.size(), RE2::UNANCHORED, &match, 1)) {
    std::string_view candidate(match.data(), match.size());
    pos = static_cast<std::size_t>(match.data() - body.data()) + match.size();
    while (!candidate.empty() && candidate.front() == '.')
      candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == '.')
      candidate.remove_suffix(1);
    if (const auto seen = parseZoned(candidate); seen && *seen == *own) return true;
  }
  return false;
}

namespace {

// Collects, while the parser reads an echo answer, the member names of every top-level member whose key
// is "headers" in any case, and nothing else: the answer is neither built as a value nor copied. For each
// such key the last occurrence counts, as when the document is read into an object; a member whose value
// is not an object keeps no names.
class EchoHeaderCollector {
 public:
  using number_integer_t = SortedJson::number_integer_t;
  using number_unsigned_t = SortedJson::number_unsigned_t;
  using number_float_t = SortedJson::number_float_t;
  using string_t = SortedJson::string_t;
  using binary_t = SortedJson::binary_t;

  explicit EchoHeaderCollector(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  // What a reader of the whole document would find under "headers": the member with exactly that key,
  // else the first in key order that matches it ignoring case.
  std::optional<std::set<std::string>> found() {
    if (!topIsObject_ || candidates_.empty()) return std::nullopt;
    auto it = candidates_.find("headers");
    if (it == candidates_.end()) it = candidates_.begin();
    return std::move(it->second);
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      current_ = nullptr;
      if (equalsIgnoreCaseAscii(k, "headers")) {
        current_ = &candidates_[k];
        current_->reset();  // a later member of the same key replaces an earlier one
      }
    } else if (depth_ == 2 && collecting_) {
      current_->value().insert(toLowerAscii(k));
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (!open()) return false;
    if (depth_ == 1) topIsObject_ = true;
    if (depth_ == 2 && current_ != nullptr) {
      current_->emplace();
      collecting_ = true;
    }
    return true;
  }
  bool end_object() {
    if (depth_ == 2) collecting_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open(); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool open() { return ++depth_ <= maxDepth_; }
  bool scalar() { return true; }

  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  bool collecting_ = false;
  std::map<std::string, std::optional<std::set<std::string>>> candidates_;  // at most the 128 casings
  std::optional<std::set<std::string>>* current_ = nullptr;
};

}  // namespace

std::optional<std::set<std::string>> echoHeaderKeys(std::string_view body) {
  // The echo is fetched over plain HTTP through the proxy under test, which can write whatever it likes:
  // the same limits hold as for any outside document. Read once per live proxy, so only what is needed
  // is kept.
  if (body.size() > kMaxUntrustedJsonBytes) return std::nullopt;
  try {
    EchoHeaderCollector collector(kMaxUntrustedJsonDepth);
    if (!SortedJson::sax_parse(body.begin(), body.end(), &collector, nlohmann::detail::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
    return collector.found();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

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
  const std::string& endpoint = endpoints[static_cast<std::size_t>(((rotation % n) + n) % n)];
  auto body = co_await httpGetAsync(std::move(ctx), std::move(client), echoURLFor(endpoint, protocol));
  if (!body) co_return std::string("unknown");
  co_return anonymityOf(*body, PublicIP);
}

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

/*
 * Splits URL text into the fields of Url and percent-encodes text for building URLs. parseUrl cuts
 * off the fragment, parseInto then peels scheme, query and authority from the rest in that order,
 * and parseAuthority and parseHost take the authority apart. Delimiters are found in the raw text
 * and unescape runs on the pieces only afterwards, so an escaped "/" or "?" in a path cannot shift
 * a boundary. The host keeps its port and brackets, and Url::hostname and Url::port separate them
 * on demand.
 */
#include "net/url.h"

#include "base/format.h"
#include "base/strings.h"

namespace qrl::net {
namespace {

// Only kHost and kZone restrict what unescape accepts; the other modes act alike there, decoding
// any well-formed escape and copying raw bytes through.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the digit with isHex, since other characters give a meaningless
// number. For 'f' the result is 5 + 10 = 15.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a byte would need escaping in the given part; used to refuse bytes that may not appear raw in
// a host.
bool shouldEscape(char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

// Turns each "%XX" into one byte, so "%C3%A9" becomes two bytes, and stops at the first escape or
// raw byte the mode refuses. A "+" stays a plus in every mode.
Expected<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // The length test comes first so that both digits exist before they are read: in "a%4" the
      // percent is at 1, and 1 + 2 >= 3 refuses it.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return errorf("invalid URL escape %q", {s.substr(i, 3)});
      }
      // In a host only "%25" (a literal percent before a zone) and escapes of non-ASCII bytes are allowed.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return errorf("invalid URL escape %q", {s.substr(i, 3)});
      }
      // A zone may escape whatever a host accepts raw, and also a space or percent: "%41" passes
      // here though kHost refuses it, while "%2F" fails.
      if (mode == Mode::kZone) {
        const int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(static_cast<char>(v), Mode::kHost)) {
          return errorf("invalid URL escape %q", {s.substr(i, 3)});
        }
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up pass, which lets UTF-8 host names through. Without the cast they
    // would be negative where char is signed and would be refused.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(c, mode)) {
      return errorf("invalid character %q in host name", {std::string_view(&s[i], 1)});
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Accepts nothing at all, or a colon followed by zero or more digits. A lone ":" therefore passes,
// and Url::port then gives an empty text.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port on the raw text, then returns the decoded host with brackets and port still in
// place, which is the form Url::host holds.
Expected<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return errorf("invalid port %q after host", {colonPort});
    // An IPv6 zone ("%25eth0") allows more characters than the rest of a host.
    const std::size_t zone = host.substr(0, close).find("%25");
    // The three pieces are decoded under their own rules and joined again: "[fe80::1%25eth0]:80"
    // gives "[fe80::1", "%eth0" and "]:80", so the result is "[fe80::1%eth0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return errorf("invalid port %q after host", {colonPort});
  }
  return unescape(host, Mode::kHost);
}

// Runs on the text before decoding, so "%" must be allowed for escapes to get through. "@" is
// allowed because parseAuthority splits at the last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status parseAuthority(std::string_view authority, Url& url) {
  // The last "@" ends the user information and the first ":" inside it ends the user: "u:p@ss@h"
  // gives user "u", password "p@ss" and host "h".
  const std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  url.hasUser = true;
  const std::size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return user.error();
  url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    url.password = std::move(*pass);
  }
  return {};
}

Status parseInto(std::string_view raw, Url& url) {
  for (char c : raw) {
    // The cast keeps bytes of 0x80 and above from counting as negative, and so as control
    // characters, where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  std::string_view rest = raw;
  // Looks for a scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon. Any other
  // character ends the scan with no scheme, leaving the whole text as a relative reference.
  // "host:80" thus reads as scheme "host".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      url.scheme = toLowerAscii(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Error("first path segment in URL cannot contain colon");
  }
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status s = parseAuthority(authority, url); !s) return s;
    rest = after;
  }
  auto path = unescape(rest, Mode::kPath);
  if (!path) return path.error();
  url.path = std::move(*path);
  return {};
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  const std::size_t colon = h.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is not a port, so nothing is cut and only
  // the brackets go. "[::1]:80" loses ":80" first.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  const std::size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon)))
    return std::string(h.substr(colon + 1));
  return {};
}

Expected<Url> parseUrl(std::string_view text) {
  Url url;
  std::string_view rest = text;
  std::string_view fragment;
  bool hasFragment = false;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    rest = text.substr(0, hash);
    fragment = text.substr(hash + 1);
    hasFragment = true;
  }
  // A fragment is decoded only once the rest has parsed, so the first failure is the one reported,
  // wrapped with the full input text.
  Status s = parseInto(rest, url);
  if (s.ok() && hasFragment) {
    auto f = unescape(fragment, Mode::kFragment);
    if (f) {
      url.fragment = std::move(*f);
    } else {
      s = f.error();
    }
  }
  if (!s) return errorf("parse %q: %w", {text, s.error()});
  return url;
}

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned value keeps both table indexes within 0 to 15; byte 0xE9 is written as "%E9".
  const auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0f];
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a b/c" gives
// "a%20b%2Fc".
std::string pathEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// A literal plus has to be escaped because "+" stands for a space here: "a+b c" gives "a%2Bb+c".
std::string queryEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace qrl::net

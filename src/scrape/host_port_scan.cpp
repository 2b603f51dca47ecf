#include "scrape/host_port_scan.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace qrl::scrape {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// \w of the patterns: ASCII letters, digits and the underscore (bytes above 0x7F are not word bytes).
bool isWordByte(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isHexOrColon(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

bool equalsIgnoreCase(std::string_view text, std::size_t at, std::string_view lower) {
  if (at + lower.size() > text.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Where a scheme and "://" written right before `at` begin, or kNone. Only one of the four can end at
// any one place ("https://" and "http://" differ in the fifth byte from the end).
std::size_t schemeStartBefore(std::string_view text, std::size_t at) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"socks5://", "socks4://", "https://",
                                                               "http://"};
  for (const std::string_view scheme : kSchemes) {
    if (at >= scheme.size() && equalsIgnoreCase(text, at - scheme.size(), scheme)) return at - scheme.size();
  }
  return kNone;
}

// The end of the run of digits that starts at `at`.
std::size_t digitsEnd(std::string_view text, std::size_t at) {
  while (at < text.size() && isDigit(text[at]))
    ++at;
  return at;
}

// After the greedy `\d{1,3}`, a shorter take would leave a digit where "." or ":" must follow, so each
// number of the host is a whole run of one to three digits. Returns the end of the dotted quad, or
// kNone; `stop` is where the walk ended, having passed only digits and dots.
std::size_t dottedQuadEnd(std::string_view text, std::size_t at, std::size_t& stop) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') {
        stop = at;
        return kNone;
      }
      ++at;
    }
    const std::size_t end = digitsEnd(text, at);
    if (end == at || end - at > 3) {
      stop = end;
      return kNone;
    }
    at = end;
  }
  stop = at;
  return at;
}

}  // namespace

// The pattern is (?:^|[^0-9.])(?:(scheme)://)?(\d{1,3}(?:\.\d{1,3}){3}):(\d{2,5})\b. Every match has a
// host that begins a run of digits not preceded by a dot (after the prefix byte or the "//" of a scheme,
// or at the start of the text), so the scan visits those places in order; the match that starts first
// is the one whose host comes first.
void scanIPv4Port(std::string_view text, const HostPortSink& sink) {
  std::size_t pos = 0;  // where the next match may begin
  std::size_t h = 0;
  while (h < text.size()) {
    if (!isDigit(text[h]) || (h > 0 && (isDigit(text[h - 1]) || text[h - 1] == '.'))) {
      ++h;
      continue;
    }
    const std::size_t hostStart = h;
    // Whatever happens, no later host begins among the digits and dots walked here (each follows a digit
    // or a dot), so the next candidate is looked for where the walk stopped.
    const std::size_t hostEnd = dottedQuadEnd(text, hostStart, h);
    if (hostEnd == kNone || hostEnd >= text.size() || text[hostEnd] != ':') continue;
    const std::size_t portStart = hostEnd + 1;
    const std::size_t portEnd = digitsEnd(text, portStart);
    // `\d{2,5}\b`: a whole run of two to five digits, then no word byte (a shorter take ends between
    // two digits, where there is no boundary).
    if (portEnd - portStart < 2 || portEnd - portStart > 5) continue;
    if (portEnd < text.size() && isWordByte(text[portEnd])) continue;

    // The earliest start wins: a scheme with its own prefix byte, else the prefix byte before the host.
    const auto prefixOk = [&](std::size_t at) {
      if (at == 0) return pos == 0;  // "^"
      return at - 1 >= pos && !isDigit(text[at - 1]) && text[at - 1] != '.';
    };
    std::string_view scheme;
    const std::size_t schemeStart = schemeStartBefore(text, hostStart);
    if (schemeStart != kNone && prefixOk(schemeStart)) {
      scheme = text.substr(schemeStart, hostStart - 3 - schemeStart);
    } else if (!prefixOk(hostStart)) {
      continue;
    }
    sink({scheme, text.substr(hostStart, hostEnd - hostStart), text.substr(portStart, portEnd - portStart)});
    pos = portEnd;
    h = portEnd;
  }
}

// The pattern is (?:(scheme)://)?\[([0-9a-f:]+)\]:(\d{2,5}), with no boundary after the port: every match
// has a "[" that the scan finds with memchr.
void scanIPv6Port(std::string_view text, const HostPortSink& sink) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* found = std::memchr(text.data() + pos, '[', text.size() - pos);
    if (found == nullptr) break;
    const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t at = open + 1;
    while (at < text.size() && isHexOrColon(text[at]))
      ++at;
    const std::size_t hostEnd = at;
    if (hostEnd == open + 1 || hostEnd + 1 >= text.size() || text[hostEnd] != ']' ||
        text[hostEnd + 1] != ':') {
      pos = open + 1;
      continue;
    }
    const std::size_t portStart = hostEnd + 2;
    const std::size_t digits = digitsEnd(text, portStart) - portStart;
    if (digits < 2) {
      pos = open + 1;
      continue;
    }
    const std::size_t portEnd = portStart + (digits > 5 ? 5 : digits);
    std::string_view scheme;
    const std::size_t schemeStart = schemeStartBefore(text, open);
    if (schemeStart != kNone && schemeStart >= pos) scheme = text.substr(schemeStart, open - 3 - schemeStart);
    sink({scheme, text.substr(open + 1, hostEnd - open - 1), text.substr(portStart, portEnd - portStart)});
    pos = portEnd;
  }
}

std::vector<HostPortMatch> scanIPv4Port(std::string_view text) {
  std::vector<HostPortMatch> out;
  scanIPv4Port(text, [&out](const HostPortMatch& m) { out.push_back(m); });
  return out;
}

std::vector<HostPortMatch> scanIPv6Port(std::string_view text) {
  std::vector<HostPortMatch> out;
  scanIPv6Port(text, [&out](const HostPortMatch& m) { out.push_back(m); });
  return out;
}

std::vector<HostPortMatch> patternMatches(const RE2& pattern, std::string_view text) {
  std::vector<HostPortMatch> out;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[4];
  std::size_t pos = 0;
  const auto view = [](const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); };
  // Each search gets the whole text with a start offset, so "^" and the byte before still count.
  while (pos <= text.size() && pattern.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    out.push_back({view(groups[1]), view(groups[2]), view(groups[3])});
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
  return out;
}

}  // namespace qrl::scrape

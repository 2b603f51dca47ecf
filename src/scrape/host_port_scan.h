// The free-text address patterns as hand-written scanners. Bodies run to 16 MiB with an address every
// few dozen bytes, and a regular-expression search with capture groups per match costs several times
// the text's reading; these scanners find exactly the matches the patterns find, in the same order, with
// the same groups (a fuzzer compares them with the regular expressions on every input).
#pragma once

#include <re2/re2.h>

#include <functional>
#include <string_view>
#include <vector>

namespace qrl::scrape {

// One match: the scheme as written (empty when none), the host without brackets, the port digits.
struct HostPortMatch {
  std::string_view scheme;
  std::string_view host;
  std::string_view port;

  bool operator==(const HostPortMatch&) const = default;
};

// Called once per match, in order. Extraction builds its records straight from the matches, so a large
// body never holds a second list of every match.
using HostPortSink = std::function<void(const HostPortMatch&)>;

// Every non-overlapping match of `ipv4PortPattern`, left to right.
void scanIPv4Port(std::string_view text, const HostPortSink& sink);
std::vector<HostPortMatch> scanIPv4Port(std::string_view text);
// Every non-overlapping match of `ipv6PortPattern`, left to right.
void scanIPv6Port(std::string_view text, const HostPortSink& sink);
std::vector<HostPortMatch> scanIPv6Port(std::string_view text);

// The matches as the regular expression itself finds them (groups 1, 2 and 3): the reference the
// scanners are held to.
std::vector<HostPortMatch> patternMatches(const RE2& pattern, std::string_view text);

}  // namespace qrl::scrape

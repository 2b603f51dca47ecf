// What a header-echo service says it received, read from its answer as the proxy under test passed it
// on: any bytes at all. The answer is checked as strictly as any outside JSON document (the same
// grammar, limits and refusals) but read in one pass that builds nothing, since every live proxy's test
// reads one.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qrl::prober {

// Headers that only proxies add, lower case.
inline constexpr const char* kProxyRevealingHeaders[] = {
    "x-forwarded-for", "x-forwarded", "forwarded", "via", "x-real-ip", "x-proxy-id", "proxy-connection"};

// The lower-cased names under "headers" of a header-echo answer; none when the body is not one. The
// member is found as a reader of the whole document finds it: the last of repeated keys counts, and the
// exact key "headers" goes before other casings, of which the first in key order counts.
std::optional<std::set<std::string>> echoHeaderKeys(std::string_view body);

// Whether those names include one of `kProxyRevealingHeaders`; none when the body is not an answer.
std::optional<bool> echoShowsProxyHeader(std::string_view body);

}  // namespace qrl::prober

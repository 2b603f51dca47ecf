// The three antidetect browsers the working pool is handed to, and the line formats each one imports.
// Nothing here carries proxy credentials: profiles and import lists name only address and scheme.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_doc.h"
#include "scrape/proxy.h"

namespace qrl::antidetect {

inline constexpr const char* kAdsPower = "adspower";
inline constexpr const char* kDolphin = "dolphin";
inline constexpr const char* kGoLogin = "gologin";

// At most this many working proxies are handed over at once.
inline constexpr std::size_t kMaxHandOff = 200;

// The tool id as the page may send it: trimmed and lower-cased.
std::string normalizeTool(std::string_view tool);
// "AdsPower", "Dolphin Anty", "GoLogin", or the id itself for any other tool.
std::string displayName(std::string_view tool);

// The scheme of an import line: "https", "socks5", everything else "http".
std::string importScheme(std::string_view protocol);
// Dolphin Anty reads scheme://host:port; the others (and unknown tools) host:port:scheme.
std::string importLine(std::string_view tool, const scrape::Proxy& proxy);
// One line per proxy, each ending in a line break, in the order given.
std::string importText(std::string_view tool, const std::vector<scrape::Proxy>& proxies);

// AdsPower's proxy type: "https", "socks5", everything else (SOCKS4 included) "http".
std::string adsPowerProxyType(std::string_view protocol);
// The body of AdsPower's profile-creation request for one proxy.
Json profileCreateBody(const scrape::Proxy& proxy);

}  // namespace qrl::antidetect

// Finding proxies in free text: source bodies, pasted lists and credential lines.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "scrape/proxy.h"

namespace qrl::scrape {

// The shared patterns, compiled once and used read-only from any thread. All three work per byte, so
// any body is acceptable input.
//
// A whole credential line: groups scheme, host (dotted quad or bracketed IPv6), port, user, password.
const RE2& authLinePattern();
// host:port with an IPv4 host: groups scheme, host, port.
const RE2& ipv4PortPattern();
// [host]:port with an IPv6 host: groups scheme, host without brackets, port.
const RE2& ipv6PortPattern();

// Every acceptable host:port in `body`: IPv4 finds first, then IPv6, each in text order, without
// de-duplication. A scheme written in front of an address wins over `typeHint`, which must already be a
// protocol name or empty.
std::vector<Proxy> extractHostPort(std::string_view body, std::string_view typeHint, std::int64_t sourceId);

// A trimmed line of the form [scheme://]host:port:user:password. The password is the rest of the line
// (colons included) and may be empty. Returns nullopt when the line is not in that form or its host or
// port is refused.
std::optional<Proxy> parseAuthLine(std::string_view line);

// A pasted list, one or more proxies per line, credential lines included; de-duplicated.
std::vector<Proxy> ParseRawListAuth(std::string_view text);

// Keeps the first record of every Key, in input order.
std::vector<Proxy> Dedup(const std::vector<Proxy>& proxies);

}  // namespace qrl::scrape

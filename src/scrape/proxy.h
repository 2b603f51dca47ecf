// The proxy record that flows through scraping, testing, storage and export, and the host and port rules
// that every extractor applies before a record is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_doc.h"

namespace qrl::scrape {

// The empty initializers let callers write designated initializers that name only the fields they set.
struct Proxy {
  // A dotted quad exactly as found (leading zeros kept), or an IPv6 address without brackets.
  std::string Host{};
  std::int64_t Port = 0;
  // "http", "https", "socks4", "socks5", or empty when the source does not say.
  std::string Protocol{};
  // Not part of the identity: the same proxy found by two sources is one proxy.
  std::int64_t SourceID = 0;
  std::string User{};
  std::string Pass{};
  // Set only for records made from a credential line; User is then non-empty, Pass may be empty.
  bool HasAuth = false;

  // host:port, with the host bracketed when it is an IPv6 address.
  std::string Addr() const;
  // protocol|addr, followed by |user:pass when the record carries credentials. Other components compare
  // and store this text, so its form is fixed.
  std::string Key() const;

  bool operator==(const Proxy&) const = default;
};

// Members in field order; protocol, source_id, user, pass and has_auth are left out when empty, 0 or
// false.
Json toJson(const Proxy& proxy);

// Decodes a stored record. Missing members (and a null document) leave the defaults; false when the
// value is not an object or a member has the wrong type, in which case `out` still holds every member
// that did decode.
bool proxyFromJson(const Json& value, Proxy& out);

// A port after trimming white space: an optionally signed decimal integer in 1..65535.
std::optional<std::int64_t> parsePort(std::string_view text);

// A public IPv4 dotted quad (leading zeros allowed), or a public IPv6 address when the text has a ":".
bool validHost(std::string_view host);
// A public IPv6 address in any standard text form; IPv4 and IPv4-mapped addresses are refused.
bool validHost6(std::string_view host);

// The text itself when it is exactly one of the four protocol names (case-sensitive), otherwise empty.
std::string knownProtocol(std::string_view text);

}  // namespace qrl::scrape

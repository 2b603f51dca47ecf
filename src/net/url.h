// URL references parsed the way the program's address rules need them: scheme, user information, host
// (with port), path, query and fragment, with the parser's own failure texts ("parse \"x\": ...").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl::net {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms without "//"
  std::string user;
  std::string password;
  bool hasUser = false;
  std::string host;  // as written in the authority, port included, unescaped
  std::string path;  // unescaped
  std::string rawQuery;
  std::string fragment;  // unescaped

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port text after the host, empty when none.
  std::string port() const;
};

// Parses an absolute URL or a relative reference. Errors read `parse "<text>": <reason>`.
Expected<Url> parseUrl(std::string_view text);

// Percent-encodes a text for use as one path segment ("/" and "?" escaped; "$&+:=@" kept as they are).
std::string pathEscape(std::string_view text);
// Percent-encodes a text for use as a query value (a space becomes "+").
std::string queryEscape(std::string_view text);

}  // namespace qrl::net

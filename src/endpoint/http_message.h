// The pieces of HTTP/1.1 forwarding that need no socket: where a proxy request goes, which header
// fields travel on, and the endpoint's own error replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qrl::endpoint {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ForwardTarget {
  std::string scheme;        // "http" or "https"
  std::string host;          // as it goes on the wire: an IPv6 literal keeps its brackets
  std::string port;          // never empty: 80 or 443 when the request gave none
  std::string originForm;    // path and query, "/" when empty
  std::string absoluteForm;  // scheme://host[:port]/path, as an HTTP upstream is asked for it

  std::string hostPort() const { return host + ":" + port; }
  // The Host field: the port only when it is not the scheme's default.
  std::string hostField() const;
};

// From the request target (absolute or origin form) and the Host field. Errors: "missing target host",
// an unsupported scheme, or a host that is not a plain name or address literal.
Expected<ForwardTarget> forwardTarget(std::string_view requestTarget, std::string_view hostField);

// A host made of letters, digits, '-', '.' and '_', or a bracketed IPv6 literal; nothing that could
// change where a "host:port" text points.
bool plainHostName(std::string_view host);

// The fields to forward: every field but the hop-by-hop ones (Connection and the fields it names,
// Keep-Alive, Proxy-Connection, Proxy-Authorization, Proxy-Authenticate, TE, Trailer, Transfer-Encoding,
// Upgrade), Host and Content-Length, which the forwarder writes itself. Order and values are kept.
HeaderList forwardedFields(const HeaderList& fields);

// True for a Host field that names this endpoint: a loopback name or address with the endpoint's port.
bool namesEndpoint(std::string_view hostField, std::uint16_t endpointPort);

// A complete plain-text reply that closes the connection: the text and a line feed as the body.
std::string errorReply(int status, std::string_view text);

}  // namespace qrl::endpoint

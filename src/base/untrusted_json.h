// The one way text from outside becomes JSON: source bodies, catalogues, answers of proxies and
// services, call lines. An object keeps its members sorted by key, so each member costs a logarithmic
// look-up while the document is built (an insertion-ordered object looks every key up linearly, which
// a hostile document of many distinct keys turns into hours). Nesting and size are bounded, so neither
// the parse nor any later walk of the value can exhaust the stack or grow without limit.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json_doc.h"

namespace qrl {

// The largest untrusted document: an inflated catalogue (32 MiB).
inline constexpr std::size_t kMaxUntrustedJsonBytes = 32u << 20;
// Deep enough for any real document, shallow enough for code that walks a value recursively.
inline constexpr std::size_t kMaxUntrustedJsonDepth = 512;

struct JsonLimits {
  std::size_t maxBytes = kMaxUntrustedJsonBytes;
  // Arrays and objects inside each other; the outermost counts as one.
  std::size_t maxDepth = kMaxUntrustedJsonDepth;
};

// Errors: "invalid character in JSON document" (any syntax error), "exceeded max depth",
// "JSON document exceeds %d bytes". Never throws.
Expected<SortedJson> parseUntrustedJson(std::string_view text, const JsonLimits& limits = {});

// The same value as the program's ordered JSON, members in key order. Linear in the size of the value:
// members are appended, never looked up. Recursive, so only for values within the default depth.
Json orderedFromSorted(const SortedJson& value);

}  // namespace qrl

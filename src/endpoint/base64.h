// Standard Base64 (RFC 4648, with padding), as Basic credentials carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrl::endpoint {

std::string encodeBase64(std::string_view bytes);
// None for a length that is not a multiple of four, a character outside the alphabet, or padding
// anywhere but at the end.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace qrl::endpoint

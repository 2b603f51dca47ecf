// Version texts and their order, for the update check.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qrl::update {

// The numeric components of a version text: spaces trimmed, one leading "v" and then one leading "V"
// dropped, everything from the first "-", "+" or space cut, the rest split at ".". None when the rest is
// empty or a piece is not a decimal integer that fits 64 bits (a huge piece never wraps into a small one).
std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view text);

// True when `latest` is a newer version than `current`; an unparsable side is never newer. Of two
// versions where one is a prefix of the other, the longer one is newer (0.1.14.0 after 0.1.14).
bool isNewerVersion(std::string_view latest, std::string_view current);

}  // namespace qrl::update

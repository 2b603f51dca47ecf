/*
 * Turns version texts into lists of numbers and orders two lists from the left, so 0.10 is newer
 * than 0.9, which comparing the texts would get wrong.
 */
#include "update/version.h"

#include <charconv>

#include "base/strings.h"

namespace qrl::update {

std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view text) {
  text = trimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.starts_with('V')) text.remove_prefix(1);
  // A suffix carries no weight: "1.2.0-beta" and "1.2.0" give the same list, so neither is newer
  // than the other.
  if (const auto cut = text.find_first_of("-+ "); cut != std::string_view::npos) text = text.substr(0, cut);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  for (std::string_view piece : split(text, ".")) {
    piece = trimSpace(piece);
    if (piece.empty()) return std::nullopt;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
  }
  return parts;
}

bool isNewerVersion(std::string_view latest, std::string_view current) {
  const auto a = parseVersion(latest);
  const auto b = parseVersion(current);
  if (!a || !b) return false;
  const std::size_t common = std::min(a->size(), b->size());
  for (std::size_t i = 0; i < common; ++i) {
    // The first difference decides and later pieces no longer count: 1.3.0 is newer than 1.2.9.
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
  }
  return a->size() > b->size();
}

}  // namespace qrl::update

// Minimal UTF-8 decoding shared by the text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrl::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;     // kRuneError for an invalid sequence
  std::size_t size;  // bytes consumed: 1 for an invalid sequence
};

// Decodes the rune starting at `pos`, rejecting overlong forms, surrogates and values above U+10FFFF.
Decoded decode(std::string_view text, std::size_t pos);

void append(std::string& out, char32_t rune);

// Returns the text with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace qrl::utf8

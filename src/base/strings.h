// Small text helpers with exact, locale-independent behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {

// Removes leading and trailing white space: ASCII blanks and the Unicode space characters.
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);
// Lower-cases UTF-8 text: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals; other code
// points and invalid bytes are kept as they are.
std::string toLowerUnicode(std::string_view text);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);

// Splits on every occurrence of `sep` (a text without it gives one piece; an empty text gives one empty
// piece).
std::vector<std::string_view> split(std::string_view text, std::string_view sep);

// The system's text for an errno value, starting in lower case as the program's messages do
// ("connection refused"). Thread-safe.
std::string errnoText(int err);

// Parses an optional sign followed by decimal digits only, with no surrounding space; fails on overflow.
std::optional<std::int64_t> parseInt(std::string_view text);

}  // namespace qrl

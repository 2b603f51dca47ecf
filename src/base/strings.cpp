/*
 * Trims, changes case, compares, splits and parses text without consulting the locale. trimSpace
 * and toLowerUnicode step through UTF-8 with utf8::decode, while the ASCII helpers work byte by
 * byte. trimSpace and split return views into the caller's text, which must outlive them; the case
 * functions return new strings.
 */
#include "base/strings.h"

#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace qrl {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of spaces from U+2000 to U+200A; the zero-width space U+200B lies just outside and
      // is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const utf8::Decoded d = utf8::decode(text, begin);
    if ((d.rune == utf8::kRuneError && d.size == 1) || !isSpaceRune(d.rune)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last rune (at most four bytes).
    std::size_t start = end - 1;
    // Bytes of the form 10xxxxxx continue a rune. For "a" followed by U+3000 (61 E3 80 80), start
    // moves from 3 back to 1, and the rune found there ends at 4, so end becomes 1.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const utf8::Decoded d = utf8::decode(text, start);
    // The rune must end exactly at `end`. In a space followed by a stray 0x80 the space decodes
    // but stops one byte short, so nothing is trimmed.
    if (start + d.size != end || (d.rune == utf8::kRuneError && d.size == 1) || !isSpaceRune(d.rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Bytes of multi-byte UTF-8 sequences lie outside A to Z, so they pass through and the length
// stays the same.
std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.rune < 0x80) {
      const char c = text[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      i += 1;
      continue;
    }
    if (d.rune == utf8::kRuneError && d.size == 1) {
      // The byte is copied as it is, because appending d.rune would write the encoding of
      // kRuneError in its place.
      out.push_back(text[i]);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    // In these blocks a small letter sits 0x20 above its capital, as U+00C9 to U+00E9 or U+042F to
    // U+044F. U+00D7 is the multiplication sign and U+03A2 is unassigned, so both are left out.
    if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
        (r >= 0x410 && r <= 0x42F)) {
      r += 0x20;
    } else if (r >= 0x400 && r <= 0x40F) {
      // This Cyrillic row has its small letters 0x50 higher: U+0401 becomes U+0451.
      r += 0x50;
    } else if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x138 && r != 0x149 && r != 0x17F) {
      // Latin Extended-A pairs capitals with the following code point, with a shift in the middle.
      const bool oddPairs = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
      if (oddPairs ? (r % 2 == 1) : (r % 2 == 0)) r += 1;
    }
    utf8::append(out, r);
    i += d.size;
  }
  return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `sep` must not be empty, since start moves past a match by its length. Separators at the ends or
// side by side give empty pieces: "a,,b" splits into "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Refuses an empty text and a lone sign.
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value parses too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so the step below cannot overflow. Division rounds toward zero: at
    // -922337203685477580 a next digit 8 passes and gives exactly kMin, while for 9 the bound is
    // -922337203685477579 and the text is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 parses only with a minus sign.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace qrl

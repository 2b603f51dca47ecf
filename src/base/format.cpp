/*
 * Builds message texts from a format string and typed arguments, and turns them into errors that
 * can keep their cause. The formatter handles a small set of percent verbs and leaves quoting and
 * floating-point text to their own functions. The error builder scans the format once for the
 * cause and then has the formatter make the message. Both scans must consume arguments in the same
 * way, so a new verb form has to be added to both.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace qrl {
namespace {

// Code points that print as blanks, format controls, separators or private-use glyphs; quoting writes
// them as escapes so that a message shows exactly what the text held.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // 0x80 to 0x9F are control codes, 0xA0 is the no-break space and 0xAD the soft hyphen.
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if (r == 0xFFFE || r == 0xFFFF || (r >= 0xE0000 && r <= 0xE007F)) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, and drops higher bits: 0x1B with 2 digits uses
// shifts 4 and 0 and gives "1b".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

std::string defaultText(const FmtArg::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&v)) return formatFloat(*d);
  if (const auto* s = std::get_if<std::string_view>(&v)) return std::string(*s);
  // The remaining alternative is a pointer to an error, which must not be null.
  return std::get<const Error*>(v)->message();
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    // The size tells a byte that is not valid UTF-8 from a real U+FFFD in the text, which takes
    // three bytes and is copied as it is. A stray 0xFF byte becomes \xff.
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (isPrintable(d.rune)) {
      out.append(text.substr(i, d.size));
    } else {
      switch (d.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (d.rune < 0x20 || d.rune == 0x7F) {
            out += "\\x";
            appendHex(out, d.rune, 2);
          } else if (d.rune < 0x10000) {
            out += "\\u";
            appendHex(out, d.rune, 4);
          } else {
            out += "\\U";
            appendHex(out, d.rune, 8);
          }
      }
    }
    // Steps by whole code points, so a multi-byte character is never split.
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string formatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Zero must be handled before the logarithm, which would be minus infinity and could not be
  // converted to an int.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // The decimal exponent picks the notation: 0.0001 has -4 and stays fixed, while 0.00001 has -5
  // and becomes "1e-05".
  const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  char buf[64];
  const auto format =
      (exponent < -4 || exponent >= 21) ? std::chars_format::scientific : std::chars_format::fixed;
  // Without a precision this gives the shortest digits that read back as the same value. Fixed
  // notation is limited to exponents below 21, so the buffer is large enough.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, format);
  // No terminating NUL is written, so the end comes from the returned pointer.
  std::string text(buf, res.ptr);
  // Two-digit exponents ("1e+21", "1e-05"), as the rest of the program's texts write them.
  if (const auto e = text.find('e'); e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    char sign = text[e + 1];
    std::string digits = text.substr(e + 2);
    if (digits.size() < 2) digits = "0" + digits;
    text = mantissa + "e" + sign + digits;
  }
  return text;
}

std::string formatf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  const FmtArg* next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    // A '%' at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    // Only the flag-and-width form "%02x" is recognised besides the plain verbs.
    std::string_view spec = fmt.substr(i + 1, 1);
    if (fmt.substr(i + 1, 3) == "02x") spec = fmt.substr(i + 1, 3);
    // Leaves the index on the last character of the verb; the loop's own step then moves past it.
    i += spec.size();
    if (spec == "%") {
      out.push_back('%');
      continue;
    }
    const char verb = spec.back();
    // Too few arguments leave a mark such as "%!s(MISSING)" in the text instead of reading past
    // the list. Surplus arguments are ignored.
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = (next++)->value();
    switch (verb) {
      case 'q':
        // Quotes the default text of whatever type was passed, so the number 5 comes out in quotes
        // too.
        out += quote(defaultText(v));
        break;
      case 'x': {
        // Arguments that are not integers print as 0. A negative number prints as its 64-bit two's
        // complement, so -1 gives sixteen f's, which just fills the buffer.
        std::uint64_t n = 0;
        if (const auto* si = std::get_if<std::int64_t>(&v)) n = static_cast<std::uint64_t>(*si);
        if (const auto* ui = std::get_if<std::uint64_t>(&v)) n = *ui;
        char digits[16];
        int count = 0;
        // Digits are collected lowest first and written out backwards. The body runs at least once
        // so that 0 yields a digit; with "%02x", 10 becomes "0a".
        do {
          digits[count++] = kHex[n & 0xF];
          n >>= 4;
        } while (n != 0);
        if (spec == "02x" && count < 2) digits[count++] = '0';
        while (count > 0)
          out.push_back(digits[--count]);
        break;
      }
      // An unknown verb also lands here and prints the default text.
      default:  // s, d, v, w
        out += defaultText(v);
    }
  }
  return out;
}

Error errorf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const Error* cause = nullptr;
  const FmtArg* arg = args.begin();
  for (std::size_t i = 0; i + 1 < fmt.size() && arg != args.end(); ++i) {
    if (fmt[i] != '%') continue;
    const char verb = fmt[i + 1];
    // "%%" takes no argument, so both characters are skipped without advancing `arg`.
    if (verb == '%') {
      ++i;
      continue;
    }
    if (verb == 'w') {
      // With several %w verbs the last error becomes the cause. An argument of another type adds
      // its text but no cause.
      if (const auto* e = std::get_if<const Error*>(&arg->value())) cause = *e;
    }
    // Skips the two extra characters of "%02x", as the formatter does.
    if (fmt.substr(i + 1, 3) == "02x") i += 2;
    ++i;
    ++arg;
  }
  std::string message = formatf(fmt, args);
  // Wrapping copies the cause, so the result may outlive the error passed in.
  if (cause != nullptr) return Error::wrapping(std::move(message), *cause);
  return Error(std::move(message));
}

}  // namespace qrl

#include "prober/echo_answer.h"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale and strtod_l are POSIX

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "base/strings.h"
#include "base/untrusted_json.h"

namespace qrl::prober {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `p` (a lead byte of 0x80 or more), 0 when it is not
// one: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8Length(const char* p, const char* end) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto trail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return p + i < end && at(i) >= lo && at(i) <= hi;
  };
  const unsigned lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return trail(1) ? 2 : 0;
  if (lead == 0xE0) return trail(1, 0xA0) && trail(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return trail(1) && trail(2) ? 3 : 0;
  if (lead == 0xED) return trail(1, 0x80, 0x9F) && trail(2) ? 3 : 0;
  if (lead == 0xF0) return trail(1, 0x90) && trail(2) && trail(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return trail(1) && trail(2) && trail(3) ? 4 : 0;
  if (lead == 0xF4) return trail(1, 0x80, 0x8F) && trail(2) && trail(3) ? 4 : 0;
  return 0;
}

// Whether a number's text is a finite double, read as the program's JSON parser reads it (a float too
// large for a double is refused there), whatever the process's locale.
bool finiteNumber(const char* begin, const char* end) {
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) return false;
  const std::string text(begin, end);
  return std::isfinite(::strtod_l(text.c_str(), nullptr, cLocale));
}

// Reads one JSON document and keeps, for every top-level member whose key is "headers" in any case,
// the names of its members when its value is an object.
template <class Names>
class EchoReader {
 public:
  explicit EchoReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Names> read() {
    // A byte-order mark is allowed before the document, and only there.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF)
        return std::nullopt;
      p_ += 3;
    }
    skipSpace();
    // Only an object can be an answer; anything else need not be read on.
    if (p_ == end_ || *p_ != '{') return std::nullopt;
    if (!object(1, nullptr)) return std::nullopt;
    skipSpace();
    // The program's JSON parser takes a NUL byte for the end of the input, whatever follows it.
    if ((p_ != end_ && *p_ != '\0') || candidates_.empty()) return std::nullopt;
    auto it = candidates_.find("headers");
    if (it == candidates_.end()) it = candidates_.begin();
    return std::move(it->second);
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }

  bool value(std::size_t depth, Names* into) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1, into);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // At the opening brace. The names of its members go to `into` when given.
  bool object(std::size_t depth, Names* into) {
    if (depth > kMaxUntrustedJsonDepth) return false;
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      const bool wantKey = depth == 1 || into != nullptr;
      key_.clear();
      if (!string(wantKey ? &key_ : nullptr)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (into != nullptr) into->insert(key_);
      if (depth == 1 && equalsIgnoreCaseAscii(key_, "headers")) {
        // A later member of the same key replaces an earlier one; a value that is no object keeps none.
        std::optional<Names>& candidate = candidates_[key_];
        candidate.reset();
        skipSpace();
        if (p_ != end_ && *p_ == '{') {
          candidate.emplace();
          if (!object(depth + 1, &*candidate)) return false;
        } else if (!value(depth, nullptr)) {
          return false;
        }
      } else if (!value(depth, nullptr)) {
        return false;
      }
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array(std::size_t depth) {
    if (depth > kMaxUntrustedJsonDepth) return false;
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth, nullptr)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // At the opening quote; the decoded text goes to `out` when given.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (out != nullptr) out->append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const std::size_t n = utf8Length(p_, end_);
      if (n == 0) return false;
      if (out != nullptr) out->append(p_, n);
      p_ += n;
    }
  }

  // At the backslash.
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    char plain = 0;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        plain = *p_;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        ++p_;
        int unit = hex4();
        if (unit < 0) return false;
        auto cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without its high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          unit = hex4();
          if (unit < 0xDC00 || unit > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(unit) - 0xDC00);
        }
        if (out != nullptr) appendUtf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    ++p_;
    if (out != nullptr) *out += plain;
    return true;
  }

  // Four hex digits, consumed; -1 when they are not.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexValue(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  bool literal(std::string_view word) {
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).substr(0, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && isDigit(*p_))
        ++p_;
    } else {
      return false;
    }
    bool fractional = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      fractional = true;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_))
        ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      fractional = true;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_))
        ++p_;
    }
    // Integers of up to 18 digits always fit; longer ones and fractions are read as a double, which must
    // be finite.
    if (fractional || p_ - start > 18) return finiteNumber(start, p_);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string key_;
  std::map<std::string, std::optional<Names>> candidates_;  // at most the 128 casings of the key
};

struct NameSet {
  std::set<std::string> names;
  void insert(std::string_view name) { names.insert(toLowerAscii(name)); }
};

struct ProxyHeaderSeen {
  bool seen = false;
  void insert(std::string_view name) {
    for (const char* h : kProxyRevealingHeaders)
      if (equalsIgnoreCaseAscii(name, h)) seen = true;
  }
};

}  // namespace

std::optional<std::set<std::string>> echoHeaderKeys(std::string_view body) {
  if (body.size() > kMaxUntrustedJsonBytes) return std::nullopt;
  auto names = EchoReader<NameSet>(body).read();
  if (!names) return std::nullopt;
  return std::move(names->names);
}

std::optional<bool> echoShowsProxyHeader(std::string_view body) {
  if (body.size() > kMaxUntrustedJsonBytes) return std::nullopt;
  const auto seen = EchoReader<ProxyHeaderSeen>(body).read();
  if (!seen) return std::nullopt;
  return seen->seen;
}

}  // namespace qrl::prober

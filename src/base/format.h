// printf-like message formatting with the verbs used throughout the program's messages:
// %s text, %d decimal integer, %q quoted text with escapes, %v default form, %02x one byte in hex,
// %w the message of an underlying error (which `errorf` keeps as the cause), %% a percent sign.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace qrl {

class FmtArg {
 public:
  FmtArg(const char* s) : v_(std::string_view(s)) {}         // NOLINT(google-explicit-constructor)
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  FmtArg(std::string_view s) : v_(s) {}                      // NOLINT(google-explicit-constructor)
  FmtArg(bool b) : v_(b) {}                                  // NOLINT(google-explicit-constructor)
  FmtArg(double d) : v_(d) {}                                // NOLINT(google-explicit-constructor)
  FmtArg(const Error& e) : v_(&e) {}                         // NOLINT(google-explicit-constructor)
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>,
                             int> = 0>
  FmtArg(I i) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }

  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const Error*>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats `fmt` with `args`. A verb without a matching argument is written as "%!v(MISSING)".
std::string formatf(std::string_view fmt, std::initializer_list<FmtArg> args);

// Formats an error message; a %w argument becomes the new error's cause.
Error errorf(std::string_view fmt, std::initializer_list<FmtArg> args);

// Double-quoted form of a text with control characters, quotes, backslashes and invalid UTF-8 escaped
// as the program's messages quote texts (\n, \t, \x00, \u00ad, ...).
std::string quote(std::string_view text);

// Shortest round-trip text of a floating-point number, switching to exponent form outside 1e-4..1e21.
std::string formatFloat(double value);

}  // namespace qrl

#include "base/strings.h"

#include <gtest/gtest.h>

namespace qrl {
namespace {

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // NBSP and ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xff ", "\xff"},
      {" \xc2", "\xc2"},  // truncated sequence stays
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(ParseInt, SignDigitsAndRange) {
  EXPECT_EQ(parseInt("8080"), 8080);
  EXPECT_EQ(parseInt("+80"), 80);
  EXPECT_EQ(parseInt("-3"), -3);
  EXPECT_EQ(parseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInt("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "0x10", "9223372036854775808", "1_000"}) {
    EXPECT_FALSE(parseInt(bad).has_value()) << bad;
  }
}

TEST(Split, KeepsEmptyPieces) {
  const auto parts = split("a,,b,", ",");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(parts[3], "");
  EXPECT_EQ(split("", ",").size(), 1u);
}

}  // namespace
}  // namespace qrl

#include "base/format.h"

#include <gtest/gtest.h>

namespace qrl {
namespace {

TEST(Quote, EscapesLikeTheProgramsMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ftp", R"("ftp")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},       // invalid UTF-8, byte by byte
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII stays
      {"\xc2\xad", R"("\u00ad")"},         // soft hyphen is a format control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
      {"\xc0\x80", R"("\xc0\x80")"},            // overlong NUL is not decoded
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Formatf, Verbs) {
  EXPECT_EQ(formatf("unsupported scheme %q", {"ftp"}), "unsupported scheme \"ftp\"");
  EXPECT_EQ(formatf("%s has %d of %v, %v", {"x", -42, std::uint64_t{7}, true}), "x has -42 of 7, true");
  EXPECT_EQ(formatf("byte %02x %02x %02x", {5, 171, 0}), "byte 05 ab 00");
  EXPECT_EQ(formatf("100%% sure", {}), "100% sure");
  EXPECT_EQ(formatf("%s and %s", {"one"}), "one and %!s(MISSING)");
  EXPECT_EQ(formatf("%v %v %v", {0.5, 1e21, 100.0}), "0.5 1e+21 100");
  EXPECT_EQ(formatf("trailing %", {}), "trailing %");
}

TEST(Errorf, WrapKeepsCauseAndChainsMessages) {
  const Error inner("connection refused", ErrorKind::kTimeout);
  const Error mid = errorf("dial: %w", {inner});
  const Error outer = errorf("fetch artifact %s: %w", {"https://a.example/x", mid});
  EXPECT_EQ(outer.message(), "fetch artifact https://a.example/x: dial: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "dial: connection refused");
  EXPECT_TRUE(outer.is(ErrorKind::kTimeout));
  EXPECT_FALSE(outer.is(ErrorKind::kCanceled));
  // %s of an error inserts its text without keeping it as the cause.
  const Error flat = errorf("step: %s", {inner});
  EXPECT_EQ(flat.message(), "step: connection refused");
  EXPECT_EQ(flat.cause(), nullptr);
}

TEST(Expected, HoldsValueOrError) {
  Expected<int> good = 3;
  Expected<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Status fine;
  Status failed = Error("x");
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace qrl

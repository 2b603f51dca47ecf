#include "base/gzip.h"

#include <gtest/gtest.h>

namespace qrl {
namespace {

TEST(Gzip, RoundTripAndMultipleMembers) {
  const std::string text(100000, 'x');
  auto back = gunzip(gzipCompress(text), 1u << 20);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, text);
  auto both = gunzip(gzipCompress("one,") + gzipCompress("two"), 100);
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(*both, "one,two");
}

TEST(Gzip, LimitStopsInflationEarly) {
  const std::string bomb = gzipCompress(std::string(50u << 20, '\0'));  // 50 MiB of zeros, ~50 KiB packed
  bool reached = false;
  auto out = gunzip(bomb, 1000, &reached);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 1000u);
  EXPECT_TRUE(reached);
  // Exactly at the limit is not "over" it.
  reached = true;
  out = gunzip(gzipCompress(std::string(1000, 'a')), 1000, &reached);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(reached);
}

TEST(Gzip, DamagedStreams) {
  const std::string good = gzipCompress("hello world, hello world");
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"\x1f\x8b\x09garbage-after-magic", "gzip: invalid header"},
      {good.substr(0, good.size() - 6), "unexpected EOF"},
      {good + "trailing", "gzip: invalid header"},
      {std::string(good).replace(good.size() - 5, 1, "\x55"), "gzip: invalid checksum"},
      {"", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto out = gunzip(c.data, 1000);
    ASSERT_FALSE(out.ok()) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qrl

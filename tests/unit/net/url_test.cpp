#include "net/url.h"

#include <gtest/gtest.h>

namespace qrl::net {
namespace {

TEST(ParseUrl, Components) {
  auto u = parseUrl("HTTPS://us%40er:p%3Aw@[2001:db8::1]:8443/a%20b?x=1&y#frag%21");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:w");
  EXPECT_EQ(u->host, "[2001:db8::1]:8443");
  EXPECT_EQ(u->hostname(), "2001:db8::1");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->rawQuery, "x=1&y");
  EXPECT_EQ(u->fragment, "frag!");
}

TEST(ParseUrl, HostForms) {
  struct Case {
    const char* url;
    const char* hostname;
  } cases[] = {
      {"http://a.example", "a.example"},
      {"http://a.example:80", "a.example"},
      {"http://a.example:", "a.example"},
      {"http://[::1]", "::1"},
      {"http://[fe80::1%25eth0]:8/", "fe80::1%eth0"},
      {"http://u@h.example@i.example/", "i.example"},
      {"//h.example/p", "h.example"},
      {"/just/a/path", ""},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->hostname(), c.hostname) << c.url;
  }
}

TEST(ParseUrl, RelativeWithColonInFirstSegment) {
  auto u = parseUrl("1a:b/c");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "parse \"1a:b/c\": first path segment in URL cannot contain colon");
}

}  // namespace
}  // namespace qrl::net

#include "net/public_address.h"

#include <gtest/gtest.h>

#include <map>

namespace qrl::net {
namespace {

// Answers from a fixed table, so no test sends a DNS query.
Resolver fakeResolver(std::map<std::string, std::vector<std::string>> table, int* calls = nullptr) {
  return [table = std::move(table), calls](std::string_view host) {
    if (calls != nullptr) ++*calls;
    std::vector<IpAddress> out;
    if (auto it = table.find(std::string(host)); it != table.end()) {
      for (const auto& text : it->second)
        out.push_back(*IpAddress::parse(text));
    }
    return out;
  };
}

TEST(IsBlockedIP, Ranges) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.10.10", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"100.64.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"ff12::1", true},
      {"ff05::1", false},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(isBlockedIP(*ip), c.blocked) << c.ip;
  }
}

TEST(ValidatePublicURL, Messages) {
  const Resolver resolver = fakeResolver({
      {"mixed.example", {"203.0.113.5", "10.1.2.3"}},
      {"public.example", {"203.0.113.5", "2001:db8::5"}},
      {"v6private.example", {"2001:db8::5", "fd00::7"}},
  });
  struct Case {
    const char* url;
    const char* want;  // "" = accepted
  } cases[] = {
      {"http://127.0.0.1:8080/x", "refusing private/loopback host 127.0.0.1"},
      {"https://[::1]/", "refusing private/loopback host ::1"},
      {"https://[::ffff:10.0.0.1]/", "refusing private/loopback host ::ffff:10.0.0.1"},
      {"https://LOCALHOST", "refusing loopback host LOCALHOST"},
      {"https://api.localhost:9/x", "refusing loopback host api.localhost"},
      {"ftp://a.example/", "unsupported scheme \"ftp\""},
      {"HTTPS://203.0.113.1/", ""},
      {"Ftp://a.example/", "unsupported scheme \"ftp\""},
      {"a.example/path", "unsupported scheme \"\""},
      {"https:///path", "missing host"},
      {"https:opaque", "missing host"},
      {"https://mixed.example/", "refusing host mixed.example (resolves to private/loopback 10.1.2.3)"},
      {"https://v6private.example/",
       "refusing host v6private.example (resolves to private/loopback fd00::7)"},
      {"https://public.example/", ""},
      {"https://unknown.example/", ""},
      {"https://100.64.0.1/", ""},
      {"http://[::1", "invalid url: parse \"http://[::1\": missing ']' in host"},
      {"http://a.example:8x/",
       "invalid url: parse \"http://a.example:8x/\": invalid port \":8x\" after host"},
      {"http://a b/", "invalid url: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://a.example/%zz", "invalid url: parse \"http://a.example/%zz\": invalid URL escape \"%zz\""},
      {"http://a.example/\n",
       "invalid url: parse \"http://a.example/\\n\": net/url: invalid control character in URL"},
      {":foo", "invalid url: parse \":foo\": missing protocol scheme"},
      {"https://user:pa%ss@a.example/",
       "invalid url: parse \"https://user:pa%ss@a.example/\": invalid URL escape \"%ss\""},
      {"https://us er@a.example/",
       "invalid url: parse \"https://us er@a.example/\": net/url: invalid userinfo"},
  };
  for (const auto& c : cases) {
    const Status s = validatePublicURL(c.url, resolver);
    if (c.want[0] == '\0') {
      EXPECT_TRUE(s.ok()) << c.url << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.url;
      EXPECT_EQ(s.error().message(), c.want) << c.url;
    }
  }
}

TEST(ValidatePublicURL, LiteralsAndLoopbackNamesAreNotResolved) {
  int calls = 0;
  const Resolver resolver = fakeResolver({}, &calls);
  EXPECT_TRUE(validatePublicURL("https://203.0.113.9/", resolver).ok());
  EXPECT_FALSE(validatePublicURL("https://localhost/", resolver).ok());
  EXPECT_FALSE(validatePublicURL("https://[fe80::1]:443/", resolver).ok());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(validatePublicURL("https://name.example/", resolver).ok());
  EXPECT_EQ(calls, 1);
}

TEST(NormalizeTargetURL, Cases) {
  EXPECT_EQ(normalizeTargetURL("  shop.example/login \t"), "https://shop.example/login");
  EXPECT_EQ(normalizeTargetURL("HTTP://shop.example"), "https://HTTP://shop.example");
  EXPECT_EQ(normalizeTargetURL("http://a.example"), "http://a.example");
  EXPECT_EQ(normalizeTargetURL("https://a.example"), "https://a.example");
  EXPECT_EQ(normalizeTargetURL("   "), "");
}

}  // namespace
}  // namespace qrl::net

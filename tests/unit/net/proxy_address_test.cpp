#include "net/proxy_address.h"

#include <gtest/gtest.h>

#include "net/public_address.h"

namespace qrl::net {
namespace {

TEST(CanonicalProxyAddress, ReadsHostsAsTheHostRuleDoes) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* dialled;  // empty: refused
  } cases[] = {
      // Leading zeros are decimal here; the C library and libcurl would read these as octal (10.0.0.1,
      // 127.0.0.1, 8.8.8.8 and 203.0.113.8).
      {"012.0.0.1", 8089, "12.0.0.1:8089"},
      {"0177.0.0.1", 80, "177.0.0.1:80"},
      {"010.010.010.010", 3128, "10.10.10.10:3128"},
      {"203.0.113.010", 1080, "203.0.113.10:1080"},
      {"001.002.003.004", 8080, "1.2.3.4:8080"},
      {"+1.2.3.4", 80, "1.2.3.4:80"},
      {"203.0.113.9", 65535, "203.0.113.9:65535"},
      {"2001:0db8:0000::0007", 1080, "[2001:db8::7]:1080"},
      {"2001:db8::1.2.3.4", 80, "[2001:db8::102:304]:80"},
      // Not a dotted quad of decimal numbers: never handed to another parser to guess at.
      {"0x7f.0.0.1", 80, ""},
      {"2130706433", 80, ""},
      {"127.1", 80, ""},
      {"1.2.3.4.5", 80, ""},
      {"1.2.3.256", 80, ""},
      {"1.2.3. 4", 80, ""},
      {"localhost", 80, ""},
      {"[2001:db8::1]", 80, ""},
      {"fe80::1%eth0", 80, ""},
      {"", 80, ""},
      {"1.2.3.4", 0, ""},
      {"1.2.3.4", 65536, ""},
      {"1.2.3.4", -80, ""},
  };
  for (const auto& c : cases) {
    const auto address = canonicalProxyAddress(c.host, c.port);
    if (c.dialled[0] == '\0') {
      EXPECT_FALSE(address.ok()) << c.host << " " << c.port;
      continue;
    }
    ASSERT_TRUE(address.ok()) << c.host << ": " << address.error().message();
    EXPECT_EQ(address->text(), c.dialled) << c.host;
    // The text reads back, with the strict parser, as the same address: nothing is left to interpret.
    const std::string text = address->text();
    const std::string hostText =
        text.front() == '[' ? text.substr(1, text.find(']') - 1) : text.substr(0, text.rfind(':'));
    EXPECT_EQ(IpAddress::parse(hostText), address->ip) << c.host;
  }
}

TEST(CanonicalProxyAddress, RefusalNamesTheAddress) {
  EXPECT_EQ(canonicalProxyAddress("proxy.example", 8080).error().message(),
            R"(invalid proxy address "proxy.example:8080")");
  EXPECT_EQ(canonicalProxyAddress("2001:db8::x", 80).error().message(),
            R"(invalid proxy address "[2001:db8::x]:80")");
}

TEST(CheckProxyConnect, RefusesTheBlockedRanges) {
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", false},   {"10.0.0.1", false},         {"192.168.1.1", false}, {"172.16.5.5", false},
      {"169.254.0.1", false}, {"0.0.0.0", false},          {"::1", false},         {"fd00::1", false},
      {"fe80::1", false},     {"::ffff:127.0.0.1", false}, {"203.0.113.9", true},  {"177.0.0.1", true},
      {"12.0.0.1", true},     {"2001:db8::7", true},
  };
  for (const auto& c : cases) {
    const Status s = checkProxyConnect(*IpAddress::parse(c.ip), 8080);
    EXPECT_EQ(s.ok(), c.allowed) << c.ip;
    if (!c.allowed) {
      EXPECT_EQ(s.error().message(),
                "refusing to connect to private/loopback address " + IpAddress::parse(c.ip)->toString());
    }
  }
}

}  // namespace
}  // namespace qrl::net

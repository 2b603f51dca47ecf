#include "scrape/proxy.h"

#include <gtest/gtest.h>

#include "base/json_doc.h"

namespace qrl::scrape {
namespace {

TEST(ProxyTest, AddrAndKeyForms) {
  struct Case {
    Proxy proxy;
    std::string addr;
    std::string key;
  };
  const Case cases[] = {
      {{.Host = "203.0.113.9", .Port = 8080}, "203.0.113.9:8080", "|203.0.113.9:8080"},
      {{.Host = "203.0.113.9", .Port = 1080, .Protocol = "socks5", .SourceID = 7},
       "203.0.113.9:1080",
       "socks5|203.0.113.9:1080"},
      {{.Host = "2001:db8::7", .Port = 1080, .Protocol = "http"},
       "[2001:db8::7]:1080",
       "http|[2001:db8::7]:1080"},
      {{.Host = "1.2.3.4", .Port = 80, .Protocol = "http", .User = "u", .Pass = "p:q", .HasAuth = true},
       "1.2.3.4:80",
       "http|1.2.3.4:80|u:p:q"},
      {{.Host = "2001:db8::1", .Port = 3128, .User = "u", .HasAuth = true},
       "[2001:db8::1]:3128",
       "|[2001:db8::1]:3128|u:"},
      // Credentials count only when the record says it carries them.
      {{.Host = "1.2.3.4", .Port = 80, .User = "u", .Pass = "p"}, "1.2.3.4:80", "|1.2.3.4:80"},
      // Records no extractor would make still get a text.
      {{}, ":0", "|:0"},
      {{.Host = "h", .Port = -5}, "h:-5", "|h:-5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.proxy.Addr(), c.addr);
    EXPECT_EQ(c.proxy.Key(), c.key);
  }
}

TEST(ProxyTest, SourceIsNotPartOfTheKey) {
  const Proxy a{.Host = "1.2.3.4", .Port = 80, .SourceID = 1};
  const Proxy b{.Host = "1.2.3.4", .Port = 80, .SourceID = 900003};
  EXPECT_EQ(a.Key(), b.Key());
}

TEST(ProxyJsonTest, WritesMembersInFieldOrderAndOmitsEmptyOnes) {
  const Proxy full{.Host = "2001:db8::1",
                   .Port = 1080,
                   .Protocol = "socks5",
                   .SourceID = 900002,
                   .User = "u",
                   .Pass = "p",
                   .HasAuth = true};
  EXPECT_EQ(
      jsonCompact(toJson(full)),
      R"({"host":"2001:db8::1","port":1080,"protocol":"socks5","source_id":900002,"user":"u","pass":"p",)"
      R"("has_auth":true})");
  EXPECT_EQ(jsonCompact(toJson(Proxy{.Host = "1.2.3.4", .Port = 80})), R"({"host":"1.2.3.4","port":80})");
  // Host and port are written even when empty.
  EXPECT_EQ(jsonCompact(toJson(Proxy{})), R"({"host":"","port":0})");
  // A credential line with an empty password keeps has_auth but drops pass.
  EXPECT_EQ(jsonCompact(toJson(Proxy{.Host = "1.2.3.4", .Port = 80, .User = "u", .HasAuth = true})),
            R"({"host":"1.2.3.4","port":80,"user":"u","has_auth":true})");
}

TEST(ProxyJsonTest, ReadsBackWhatItWrites) {
  const Proxy records[] = {
      {.Host = "1.2.3.4", .Port = 80},
      {.Host = "2001:db8::1",
       .Port = 1080,
       .Protocol = "socks5",
       .SourceID = -3,
       .User = "u",
       .Pass = "p:p",
       .HasAuth = true},
  };
  for (const Proxy& p : records) {
    Proxy back{.Host = "stale",
               .Port = 1,
               .Protocol = "http",
               .SourceID = 9,
               .User = "x",
               .Pass = "y",
               .HasAuth = true};
    ASSERT_TRUE(proxyFromJson(toJson(p), back));
    EXPECT_EQ(back, p);
  }
}

TEST(ProxyJsonTest, ReadsTolerantly) {
  Proxy p;
  ASSERT_TRUE(proxyFromJson(Json::parse(R"({"HOST":"1.2.3.4","port":8080,"extra":[1,2],"user":null})"), p));
  EXPECT_EQ(p, (Proxy{.Host = "1.2.3.4", .Port = 8080}));

  ASSERT_TRUE(proxyFromJson(Json(nullptr), p));
  EXPECT_EQ(p, Proxy{});

  // A wrong member type fails, but the members that did decode are kept.
  EXPECT_FALSE(proxyFromJson(Json::parse(R"({"host":"1.2.3.4","port":"80","has_auth":true})"), p));
  EXPECT_EQ(p.Host, "1.2.3.4");
  EXPECT_EQ(p.Port, 0);
  EXPECT_TRUE(p.HasAuth);

  EXPECT_FALSE(proxyFromJson(Json::parse(R"({"port":80.5})"), p));
  EXPECT_FALSE(proxyFromJson(Json::parse(R"({"has_auth":1})"), p));
  EXPECT_FALSE(proxyFromJson(Json::parse(R"({"port":18446744073709551615})"), p));
  EXPECT_FALSE(proxyFromJson(Json::parse(R"("1.2.3.4:80")"), p));
  EXPECT_FALSE(proxyFromJson(Json::parse(R"([1])"), p));
}

TEST(ParsePortTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"8080", 8080},
      {"1", 1},
      {"65535", 65535},
      {" 3128\r", 3128},
      {"\t443 ", 443},
      {"+80", 80},
      {"0080", 80},
      {"0", {}},
      {"65536", {}},
      {"-1", {}},
      {"", {}},
      {"  ", {}},
      {"80a", {}},
      {"8 0", {}},
      {"0x50", {}},
      {"+", {}},
      {"80.0", {}},
      {"99999999999999999999", {}},
      // A Unicode space around the number is trimmed like an ASCII one.
      {"\xC2\xA0"
       "8080\xE3\x80\x80",
       8080},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parsePort(c.text), c.want) << '"' << c.text << '"';
}

TEST(ValidHostTest, IPv4Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"203.0.113.9", true},
      {"001.002.003.004", true},
      {"1.2.3.4", true},
      {"255.255.255.255", false},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"11.0.0.1", true},
      {"127.0.0.1", false},
      {"126.255.0.1", true},
      {"169.254.0.1", false},
      {"169.253.0.1", true},
      {"170.254.0.1", true},
      {"172.15.0.1", true},
      {"172.16.0.1", false},
      {"172.20.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.5", false},
      {"192.169.1.5", true},
      {"191.168.1.5", true},
      {"100.63.0.1", true},
      {"100.64.0.1", false},
      {"100.100.1.1", false},
      {"100.127.0.1", false},
      {"100.128.0.1", true},
      {"1.2.3.256", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..3.4", false},
      {"1.2.3.", false},
      {"", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"a.b.c.d", false},
      // Each part is a signed decimal number, so a sign is tolerated as long as the value is in range.
      {"+1.2.3.4", true},
      {"-1.2.3.4", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validHost(c.host), c.want) << c.host;
}

TEST(ValidHostTest, IPv6Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"2001:db8::1", true},
      {"2001:DB8::1", true},
      {"2001:db8:0:0:0:0:0:1", true},
      {"2001:db8::1.2.3.4", true},
      {"::2", true},
      {"fec0::1", true},
      {"fbff::1", true},
      {"fe00::1", true},
      {"::1", false},
      {"::", false},
      {"0:0:0:0:0:0:0:1", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"fc00::1", false},
      {"fd00::1", false},
      {"::ffff:1.2.3.4", false},
      {"::ffff:102:304", false},
      {"[2001:db8::1]", false},
      {"2001:db8::1%eth0", false},
      {"2001:db8:::1", false},
      {"2001:db8::g", false},
      {"1:2:3:4:5:6:7:8:9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validHost(c.host), c.want) << c.host;
    EXPECT_EQ(validHost6(c.host), c.want) << c.host;
  }
}

TEST(ValidHostTest, IPv6CheckRefusesIPv4Text) {
  // The dotted-quad rules are the only way an IPv4 host is accepted.
  EXPECT_FALSE(validHost6("1.2.3.4"));
  EXPECT_FALSE(validHost6(""));
}

TEST(KnownProtocolTest, ExactNamesOnly) {
  for (const char* name : {"http", "https", "socks4", "socks5"})
    EXPECT_EQ(knownProtocol(name), name);
  for (const char* other : {"", "HTTP", "Socks5", "socks", "socks5h", "ftp", " http", "http "}) {
    EXPECT_EQ(knownProtocol(other), "") << other;
  }
}

}  // namespace
}  // namespace qrl::scrape

#include "scrape/raw_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qrl::scrape {

void PrintTo(const Proxy& p, std::ostream* os) {
  *os << toJson(p).dump();
}

namespace {

std::vector<std::string> keys(const std::vector<Proxy>& proxies) {
  std::vector<std::string> out;
  for (const Proxy& p : proxies)
    out.push_back(p.Key());
  return out;
}

using Keys = std::vector<std::string>;

TEST(PatternTest, CompileAndHaveTheExpectedGroups) {
  EXPECT_TRUE(authLinePattern().ok()) << authLinePattern().error();
  EXPECT_TRUE(ipv4PortPattern().ok()) << ipv4PortPattern().error();
  EXPECT_TRUE(ipv6PortPattern().ok()) << ipv6PortPattern().error();
  EXPECT_EQ(authLinePattern().NumberOfCapturingGroups(), 5);
  EXPECT_EQ(ipv4PortPattern().NumberOfCapturingGroups(), 3);
  EXPECT_EQ(ipv6PortPattern().NumberOfCapturingGroups(), 3);
}

// The match walk restarts searches at an offset into the whole body; that only works if the engine
// keeps treating the bytes before the offset as context.
TEST(PatternTest, SearchFromAnOffsetKeepsTheTextBeforeIt) {
  const std::string text = "91.2.3.4:80";
  re2::StringPiece g[4];
  EXPECT_TRUE(ipv4PortPattern().Match(text, 0, text.size(), RE2::UNANCHORED, g, 4));
  EXPECT_EQ(g[2], "91.2.3.4");
  // "^" must not match at the offset, and the digit before it must still block the start.
  EXPECT_FALSE(ipv4PortPattern().Match(text, 1, text.size(), RE2::UNANCHORED, g, 4));

  // "\b" after the port looks at the byte past the end of the searched range.
  const std::string longer = "1.2.3.4:8080";
  EXPECT_FALSE(ipv4PortPattern().Match(longer, 0, longer.size() - 1, RE2::UNANCHORED, g, 4));
}

TEST(PatternTest, WorksPerByte) {
  // Bytes that are not UTF-8 still separate an address from its surroundings.
  EXPECT_EQ(keys(extractHostPort("\xFF"
                                 "1.2.3.4:80\xFE",
                                 "", 0)),
            Keys{"|1.2.3.4:80"});
  EXPECT_EQ(keys(extractHostPort(std::string_view("\0"
                                                  "1.2.3.4:80\0",
                                                  12),
                                 "", 0)),
            Keys{"|1.2.3.4:80"});
  // A Latin-1 letter is not a word character, so it ends the port.
  EXPECT_EQ(keys(extractHostPort("1.2.3.4:80\xE9", "", 0)), Keys{"|1.2.3.4:80"});
}

TEST(ExtractHostPortTest, Table) {
  struct Case {
    const char* body;
    const char* hint;
    Keys want;
  };
  const Case cases[] = {
      {"", "", {}},
      {"no proxies here", "http", {}},
      {"1.2.3.4:8080", "", {"|1.2.3.4:8080"}},
      {"1.2.3.4:8080", "socks4", {"socks4|1.2.3.4:8080"}},
      {"001.002.003.004:8080", "", {"|001.002.003.004:8080"}},
      // Schemes win over the hint, whatever their case; an unknown scheme is ignored.
      {"SOCKS5://1.2.3.4:1080 Http://5.6.7.8:80 ftp://9.9.9.9:21",
       "https",
       {"socks5|1.2.3.4:1080", "http|5.6.7.8:80", "https|9.9.9.9:21"}},
      {"xhttps://1.2.3.4:443", "", {"https|1.2.3.4:443"}},
      {"socks4://[2001:db8::1]:1080", "http", {"socks4|[2001:db8::1]:1080"}},
      {"HTTPS://[2001:DB8::A]:443", "", {"https|[2001:DB8::A]:443"}},
      // Refused hosts.
      {"10.0.0.1:8080 192.168.1.5:3128 100.100.1.1:80 127.0.0.1:80 169.254.0.1:80 172.20.0.1:80 0.1.2.3:80 "
       "224.0.0.1:80 256.1.1.1:80",
       "",
       {}},
      {"172.32.0.1:80 100.128.0.1:80", "", {"|172.32.0.1:80", "|100.128.0.1:80"}},
      {"[::1]:80 [fe80::1]:80 [fd00::1]:80 [ff02::1]:80 [::ffff:102:304]:80 [2001:db8:::1]:80", "", {}},
      // Refused ports, and a port that would be cut inside a longer number.
      {"1.2.3.4:0 1.2.3.4:65536 1.2.3.4:8 1.2.3.4:123456 1.2.3.4:00000", "", {}},
      {"1.2.3.4:8080abc 1.2.3.4:80_", "", {}},
      {"1.2.3.4:65535", "", {"|1.2.3.4:65535"}},
      // Never starts inside a longer number or dotted run.
      {"21.2.3.4:80", "", {"|21.2.3.4:80"}},
      {"1.2.3.4.5:80 1234.2.3.4:80 v1.2.3.4.5:80", "", {}},
      {"1.2.3.4:80:90", "", {"|1.2.3.4:80"}},
      // Adjacent addresses share no characters, yet both are found.
      {"1.2.3.4:80,5.6.7.8:81;9.9.9.9:82", "", {"|1.2.3.4:80", "|5.6.7.8:81", "|9.9.9.9:82"}},
      {"<td>1.2.3.4:80</td><td>5.6.7.8:81</td>", "", {"|1.2.3.4:80", "|5.6.7.8:81"}},
      // IPv4 finds come first, then IPv6, each in text order.
      {"5.6.7.8:81 [2001:db8::2]:82 1.2.3.4:80", "", {"|5.6.7.8:81", "|1.2.3.4:80", "|[2001:db8::2]:82"}},
      // The IPv6 port has no boundary: the first five digits are taken as they are.
      {"[2001:db8::1]:8080x [2001:db8::2]:123456 [2001:db8::3]:80801",
       "",
       {"|[2001:db8::1]:8080", "|[2001:db8::2]:12345"}},
      // No de-duplication here.
      {"1.2.3.4:80 1.2.3.4:80", "", {"|1.2.3.4:80", "|1.2.3.4:80"}},
      // Credentials are never picked up by the free-text patterns.
      {"user:pass@1.2.3.4:8080", "", {"|1.2.3.4:8080"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keys(extractHostPort(c.body, c.hint, 0)), c.want) << c.body;
}

TEST(ExtractHostPortTest, FillsRecordsFromTheMatch) {
  const std::vector<Proxy> got = extractHostPort("a socks5://1.2.3.4:1080\n[2001:db8::9]:3128 b", "http", 42);
  const std::vector<Proxy> want = {
      {.Host = "1.2.3.4", .Port = 1080, .Protocol = "socks5", .SourceID = 42},
      {.Host = "2001:db8::9", .Port = 3128, .Protocol = "http", .SourceID = 42},
  };
  EXPECT_EQ(got, want);
}

TEST(ParseAuthLineTest, AcceptedForms) {
  struct Case {
    const char* line;
    Proxy want;
  };
  const Case cases[] = {
      {"1.2.3.4:8080:user:pass",
       {.Host = "1.2.3.4", .Port = 8080, .User = "user", .Pass = "pass", .HasAuth = true}},
      {"SOCKS5://1.2.3.4:1080:u:p",
       {.Host = "1.2.3.4", .Port = 1080, .Protocol = "socks5", .User = "u", .Pass = "p", .HasAuth = true}},
      {"Https://1.2.3.4:443:u:p",
       {.Host = "1.2.3.4", .Port = 443, .Protocol = "https", .User = "u", .Pass = "p", .HasAuth = true}},
      // The password is the rest of the line, colons and spaces included.
      {"http://1.2.3.4:80:user:p:a:ss word",
       {.Host = "1.2.3.4",
        .Port = 80,
        .Protocol = "http",
        .User = "user",
        .Pass = "p:a:ss word",
        .HasAuth = true}},
      {"1.2.3.4:80:user:", {.Host = "1.2.3.4", .Port = 80, .User = "user", .HasAuth = true}},
      {"1.2.3.4:80:a@b c:", {.Host = "1.2.3.4", .Port = 80, .User = "a@b c", .HasAuth = true}},
      {"socks4://[2001:db8::1]:1080:u:p",
       {.Host = "2001:db8::1",
        .Port = 1080,
        .Protocol = "socks4",
        .User = "u",
        .Pass = "p",
        .HasAuth = true}},
      {"001.002.003.004:00080:u:p",
       {.Host = "001.002.003.004", .Port = 80, .User = "u", .Pass = "p", .HasAuth = true}},
  };
  for (const Case& c : cases) {
    const std::optional<Proxy> got = parseAuthLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(ParseAuthLineTest, RefusedLines) {
  for (const char* line : {
           "",
           "1.2.3.4:8080",
           "1.2.3.4:8080:user",   // no password separator
           "1.2.3.4:8080::pass",  // empty user
           "user:pass@1.2.3.4:8080",
           "1.2.3.4:8080:user:pass\nmore",
           " 1.2.3.4:8080:user:pass",  // the caller trims
           "ftp://1.2.3.4:8080:u:p",
           "socks://1.2.3.4:8080:u:p",
           "10.0.0.1:8080:u:p",
           "1.2.3.4:0:u:p",
           "1.2.3.4:70000:u:p",
           "1.2.3.4:8:u:p",
           "1.2.3.4:123456:u:p",
           "[::1]:8080:u:p",
           "[2001:db8:::1]:8080:u:p",
           "2001:db8::1:8080:u:p",
           "1.2.3:8080:u:p",
       }) {
    EXPECT_FALSE(parseAuthLine(line).has_value()) << line;
  }
}

TEST(ParseRawListAuthTest, EmptyAndBlankInput) {
  EXPECT_TRUE(ParseRawListAuth("").empty());
  EXPECT_TRUE(ParseRawListAuth("\n\n \t\r\n\xC2\xA0\n").empty());
}

TEST(ParseRawListAuthTest, MixedList) {
  const std::string text =
      "# pasted list\r\n"
      "1.2.3.4:80\r\n"
      "http://1.2.3.4:80\r\n"
      "  1.2.3.4:80  \r\n"
      "socks5://5.6.7.8:1080:alice:s3cr:et\r\n"
      "5.6.7.8:1080:bob:x\r\n"
      "5.6.7.8:1080:bob:x\n"
      "9.9.9.9:3128:carol\n"    // user name only: plain address
      "dave:pw@8.8.8.8:8080\n"  // credentials in front: dropped
      "\t5.6.7.8:81 [2001:db8::2]:82 1.2.3.4:80\n"
      "10.0.0.1:8080:u:p\n"            // refused credential line, nothing else in it
      "[fe80::1]:80:u:7.7.7.7:8000\n"  // refused credential line, plain address in the password
      "eve:";
  EXPECT_EQ(keys(ParseRawListAuth(text)), (Keys{
                                              "|1.2.3.4:80",
                                              "http|1.2.3.4:80",
                                              "socks5|5.6.7.8:1080|alice:s3cr:et",
                                              "|5.6.7.8:1080|bob:x",
                                              "|9.9.9.9:3128",
                                              "|8.8.8.8:8080",
                                              "|5.6.7.8:81",
                                              "|[2001:db8::2]:82",
                                              "|7.7.7.7:8000",
                                          }));
}

TEST(ParseRawListAuthTest, CrlfLinesParseLikeLfLines) {
  const std::string lf = "1.2.3.4:8080:u:p\nsocks4://5.6.7.8:1080\n[2001:db8::1]:80:u:\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::vector<Proxy> want = ParseRawListAuth(lf);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(ParseRawListAuth(crlf), want);
  // Without trimming, the "\r" would end up in the password.
  EXPECT_EQ(want[0].Pass, "p");
  EXPECT_EQ(want[2].Pass, "");
  EXPECT_TRUE(want[2].HasAuth);
}

TEST(ParseRawListAuthTest, CredentialPairsAreDistinctProxies) {
  const std::vector<Proxy> got =
      ParseRawListAuth("1.2.3.4:80:a:1\n1.2.3.4:80:a:2\n1.2.3.4:80:a:1\n1.2.3.4:80");
  EXPECT_EQ(keys(got), (Keys{"|1.2.3.4:80|a:1", "|1.2.3.4:80|a:2", "|1.2.3.4:80"}));
  for (const Proxy& p : got)
    EXPECT_EQ(p.SourceID, 0);
}

TEST(DedupTest, KeepsTheFirstRecordOfEachKeyInOrder) {
  const std::vector<Proxy> in = {
      {.Host = "1.2.3.4", .Port = 80, .SourceID = 1},
      {.Host = "1.2.3.4", .Port = 80, .Protocol = "http", .SourceID = 2},
      {.Host = "1.2.3.4", .Port = 80, .SourceID = 3},
      {.Host = "2001:db8::1", .Port = 80, .SourceID = 4},
      {.Host = "1.2.3.4", .Port = 80, .User = "u", .Pass = "p", .HasAuth = true},
      {.Host = "1.2.3.4", .Port = 80, .User = "u", .Pass = "p", .HasAuth = true},
      {.Host = "2001:db8::1", .Port = 80, .SourceID = 5},
  };
  const std::vector<Proxy> want = {in[0], in[1], in[3], in[4]};
  EXPECT_EQ(Dedup(in), want);
  EXPECT_TRUE(Dedup({}).empty());
}

TEST(RawListConcurrencyTest, SharedPatternsGiveTheSameResultsOnEveryThread) {
  const std::string text = "socks5://1.2.3.4:1080:u:p\n5.6.7.8:81 [2001:db8::2]:82\nhttp://9.9.9.9:8080\n";
  const std::vector<Proxy> want = ParseRawListAuth(text);
  ASSERT_EQ(want.size(), 4u);
  std::vector<std::vector<Proxy>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&slot, &text] {
      for (int i = 0; i < 200; ++i)
        slot = ParseRawListAuth(text);
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& g : got)
    EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace qrl::scrape

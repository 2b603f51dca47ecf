// The scanners find exactly what the regular expressions find; the fuzzer compares them on any input,
// these are the cases where a hand-written scanner most easily goes wrong.
#include "scrape/host_port_scan.h"

#include <gtest/gtest.h>

#include "scrape/raw_list.h"

namespace qrl::scrape {
namespace {

std::string show(const std::vector<HostPortMatch>& matches) {
  std::string out;
  for (const auto& m : matches)
    out += "<" + std::string(m.scheme) + "|" + std::string(m.host) + "|" + std::string(m.port) + ">";
  return out;
}

TEST(HostPortScan, SameMatchesAsThePatterns) {
  const char* texts[] = {
      "",
      "1.2.3.4:80",
      " 1.2.3.4:80 ",
      "x1.2.3.4:8080,5.6.7.8:3128\n9.9.9.9:1",
      "1.2.3.4:80.5.6.7:90",  // a dot ends the port; the next host follows a dot
      "1.2.3.4:5.6.7.8:90",   // one-digit port: the second host takes the colon as prefix
      "1.2.3.4:123456 1.2.3.4:12345x 1.2.3.4:80_ 1.2.3.4:80\xe9",
      "1234.5.6.7:80 .1.2.3.4:80 01.002.3.4:80",
      "SOCKS5://1.2.3.4:1080 HtTpS://5.6.7.8:443 http://9.8.7.6:80",
      "socks5://1.2.3.4:1080",   // the scheme at the very start
      "5socks5://1.2.3.4:1080",  // a digit before the scheme: no scheme, the "/" is the prefix
      ".http://1.2.3.4:80",
      "1.2.3.4:80http://5.6.7.8:81",
      "1.2.3.4:80 http://5.6.7.8:81",
      "socks4:/1.2.3.4:80 https:://1.2.3.4:80 ftp://1.2.3.4:80",
      "1.2.3.4:80:81 1.2.3.4::80",
      "[2001:db8::1]:8080 http://[::1]:80 SOCKS5://[FE80::1]:1080123",
      "[[2001:db8::2]:82 [2001:db8::3]:8 [g::1]:80 []:80 [::1]x:80 [::1]:",
      "https://[2001:db8::4]:443https://[2001:db8::5]:444",
      "5.6.7.8:81 [2001:db8::2]:82 1.2.3.4:80",
      "1.2.3.4:65536\n\n255.255.255.255:00",
  };
  for (const char* text : texts) {
    EXPECT_EQ(show(scanIPv4Port(text)), show(patternMatches(ipv4PortPattern(), text))) << text;
    EXPECT_EQ(show(scanIPv6Port(text)), show(patternMatches(ipv6PortPattern(), text))) << text;
  }
}

TEST(HostPortScan, GroupsOfAMatch) {
  EXPECT_EQ(show(scanIPv4Port("see HTTPS://1.2.3.4:443 or 5.6.7.8:80")), "<HTTPS|1.2.3.4|443><|5.6.7.8|80>");
  EXPECT_EQ(show(scanIPv6Port("socks5://[2001:db8::1]:1080123")), "<socks5|2001:db8::1|10801>");
}

}  // namespace
}  // namespace qrl::scrape

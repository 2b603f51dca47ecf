// Every way a proxy enters the program keeps the listed host text, and the address the program dials is
// built from the values that the host rule checked: a host with leading zeros never reaches an address
// that another parser reads into it (octal 012 is 10, 0177 is 127).
#include <gtest/gtest.h>

#include <functional>

#include "extract_test_util.h"
#include "net/proxy_address.h"
#include "net/public_address.h"
#include "scrape/extractors.h"
#include "scrape/raw_list.h"

namespace qrl::scrape {
namespace {

using testutil::source;

struct Way {
  const char* name;
  bool freeText;  // found by the free-text patterns, whose octets have at most three digits
  // The records made from a body that lists `host` with port 8089.
  std::function<std::vector<Proxy>(const std::string& host)> extract;
};

std::vector<Proxy> orFail(const Expected<std::vector<Proxy>>& got) {
  if (!got.ok()) {
    ADD_FAILURE() << got.error().message();
    return {};
  }
  return *got;
}

const Way kWays[] = {
    {"pasted list", true, [](const std::string& h) { return ParseRawListAuth(h + ":8089\n"); }},
    {"pasted credential line", true, [](const std::string& h) { return ParseRawListAuth(h + ":8089:u:p"); }},
    {"free text", true,
     [](const std::string& h) { return extractHostPort("proxy " + h + ":8089 up", "", 7); }},
    {"regex", false,
     [](const std::string& h) {
       return orFail(
           parseRegex("<" + h + "|8089>", source("regex", R"("<(?P<host>[0-9.]+)\\|(?P<port>\\d+)>")")));
     }},
    {"json", false,
     [](const std::string& h) {
       return orFail(parseJSON(R"({"d":[{"ip":")" + h + R"(","port":8089}]})",
                               source("json", R"({"list":"d","host":"ip","port":"port"})")));
     }},
    {"css cells", false,
     [](const std::string& h) {
       return orFail(
           parseCSS("<table><tr><td>" + h + "</td><td>8089</td></tr></table>",
                    source("css", R"j({"row":"tr","host":"td:nth-child(1)","port":"td:nth-child(2)"})j")));
     }},
    {"css row text", true,
     [](const std::string& h) {
       return orFail(parseCSS("<ul><li>" + h + ":8089</li></ul>", source("css", R"({"row":"li"})")));
     }},
};

TEST(DialAddress, EveryExtractorKeepsTheTextAndDialsTheCheckedValues) {
  struct Case {
    const char* listed;
    const char* dialled;  // empty: the host rule refuses the listed text
  } cases[] = {
      {"012.0.0.1", "12.0.0.1:8089"},
      {"0177.0.0.1", "177.0.0.1:8089"},
      {"0300.0250.0.1", ""},  // 300 is no octet
      {"0192.0168.0.1", ""},  // 192.168.0.1 read in decimal: refused as private
      {"010.0.0.1", ""},      // 10.0.0.1 in decimal
      {"0127.0.0.1", ""},     // 127.0.0.1 in decimal
      {"203.0.113.010", "203.0.113.10:8089"},
  };
  for (const Way& way : kWays) {
    for (const Case& c : cases) {
      const std::vector<Proxy> got = way.extract(c.listed);
      const bool fourDigitOctet = std::string_view(c.listed).find('.') > 3;
      if (c.dialled[0] == '\0' || (way.freeText && fourDigitOctet)) {
        EXPECT_TRUE(got.empty()) << way.name << " " << c.listed;
        continue;
      }
      ASSERT_EQ(got.size(), 1u) << way.name << " " << c.listed;
      EXPECT_EQ(got[0].Host, c.listed) << way.name;
      const auto address = net::canonicalProxyAddress(got[0].Host, got[0].Port);
      ASSERT_TRUE(address.ok()) << way.name << " " << c.listed;
      EXPECT_EQ(address->text(), c.dialled) << way.name;
      EXPECT_FALSE(net::isBlockedIP(address->ip)) << way.name << " " << c.listed;
    }
  }
}

}  // namespace
}  // namespace qrl::scrape

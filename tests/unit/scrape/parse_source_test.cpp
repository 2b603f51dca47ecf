#include "scrape/parse_source.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_doc.h"
#include "extract_test_util.h"
#include "scrape/extractors.h"

namespace qrl::scrape {
namespace {

using testutil::errorText;
using testutil::keys;
using testutil::Keys;
using testutil::source;

std::string regexRule(const std::string& pattern) {
  return Json(pattern).dump();
}

TEST(ParseSourceTest, RawTextUsesTheHintUnlessTheBodyNamesAScheme) {
  // The rule of a free-text source is never read, whatever it holds.
  const auto got =
      ParseSource("1.2.3.4:1080\nhttp://5.6.7.8:80\n", source("raw_txt", "{not json", "socks5", 900001));
  EXPECT_EQ(keys(got, 900001), (Keys{"socks5|1.2.3.4:1080", "http|5.6.7.8:80"}));
  // A hint that is not a protocol name (not even in other capitals) counts as none.
  EXPECT_EQ(keys(ParseSource("1.2.3.4:1080", source("raw_txt", "", "SOCKS5"))), (Keys{"|1.2.3.4:1080"}));
  EXPECT_EQ(keys(ParseSource("", source("raw_txt", ""))), Keys{});
}

TEST(ParseSourceTest, DispatchesByExactKind) {
  const std::string body = R"([{"ip":"1.2.3.4","port":80}] <td>1.2.3.4</td><td>80</td>)";
  EXPECT_EQ(keys(ParseSource("1.2.3.4:80", source("regex", regexRule(R"((?P<host>[\d.]+):(?P<port>\d+))")))),
            Keys{"|1.2.3.4:80"});
  EXPECT_EQ(keys(ParseSource(R"({"d":[{"ip":"1.2.3.4","port":80}]})",
                             source("json", R"({"list":"d","host":"ip","port":"port"})", "https"))),
            Keys{"https|1.2.3.4:80"});
  EXPECT_EQ(keys(ParseSource("<p>1.2.3.4:80</p>", source("css", R"({"row":"p"})"))), Keys{"|1.2.3.4:80"});

  EXPECT_EQ(errorText(ParseSource(body, source("llm", "", "", 12))),
            "source 12: parser_kind=llm must be pre-resolved to a deterministic kind in the export");
  struct Case {
    const char* kind;
    const char* want;
  };
  const Case unknown[] = {
      {"RAW_TXT", R"(source 7: unknown parser_kind "RAW_TXT")"},
      {"Regex", R"(source 7: unknown parser_kind "Regex")"},
      {"", R"(source 7: unknown parser_kind "")"},
      {" json", R"(source 7: unknown parser_kind " json")"},
      {"x\"y\n", R"(source 7: unknown parser_kind "x\"y\n")"},
  };
  for (const Case& c : unknown)
    EXPECT_EQ(errorText(ParseSource(body, source(c.kind, "{}"))), c.want) << c.kind;
}

TEST(ParseRegexTest, Records) {
  struct Case {
    const char* name;
    std::string pattern;
    const char* hint;
    std::string body;
    Keys want;
  };
  const Case cases[] = {
      {"no protocol group: the hint",
       R"((?P<host>\d+\.\d+\.\d+\.\d+):(?P<port>\d+))",
       "http",
       "1.2.3.4:8080 junk 5.6.7.8:3128",
       {"http|1.2.3.4:8080", "http|5.6.7.8:3128"}},
      {"single-digit port", R"((?P<host>[\d.]+) port (?P<port>\d))", "", "1.2.3.4 port 8", {"|1.2.3.4:8"}},
      {"protocol compared exactly",
       R"((?P<protocol>\w+)://(?P<host>[\d.]+):(?P<port>\d+))",
       "http",
       "SOCKS5://1.2.3.4:1080 socks4://5.6.7.8:1080 ftp://9.9.9.9:21",
       {"http|1.2.3.4:1080", "socks4|5.6.7.8:1080", "http|9.9.9.9:21"}},
      {"hint not lower-cased", R"((?P<host>[\d.]+):(?P<port>\d+))", "SOCKS5", "1.2.3.4:80", {"|1.2.3.4:80"}},
      {"optional protocol group that did not take part",
       R"((?P<host>[\d.]+):(?P<port>\d+)(?: (?P<protocol>[a-z0-9]+))?)",
       "socks4",
       "1.2.3.4:80 https\n5.6.7.8:81\n",
       {"https|1.2.3.4:80", "socks4|5.6.7.8:81"}},
      {"host not trimmed, port trimmed",
       R"((?P<host>[^,;]+),(?P<port>[^;]+);)",
       "",
       " 1.2.3.4,80;5.6.7.8, 81 ;",
       {"|5.6.7.8:81"}},
      {"refused hosts and ports",
       R"((?P<host>[\d.]+):(?P<port>\d+))",
       "",
       "10.0.0.1:80 1.2.3.4:0 1.2.3.4:70000 1.2.3:80 9.9.9.9:65535",
       {"|9.9.9.9:65535"}},
      {"no port group", R"((?P<host>[\d.]+):\d+)", "http", "1.2.3.4:80", {}},
      {"IPv6 host",
       R"(\[(?P<host>[0-9a-f:]+)\]:(?P<port>\d+))",
       "",
       "[2001:db8::1]:3128",
       {"|[2001:db8::1]:3128"}},
      // Named groups are found by name, wherever they sit among unnamed ones.
      {"groups in any order",
       R"((\w+)=(?P<port>\d+) (\w+)=(?P<host>[\d.]+))",
       "",
       "port=8080 host=1.2.3.4",
       {"|1.2.3.4:8080"}},
      // Each search keeps the text before its start: "^" is the start of the body only ...
      {"caret anchors the body",
       R"(^(?P<host>[\d.]+):(?P<port>\d+))",
       "",
       "1.2.3.4:80\n5.6.7.8:81",
       {"|1.2.3.4:80"}},
      {"multi-line caret",
       R"((?m)^(?P<host>[\d.]+):(?P<port>\d+))",
       "",
       "1.2.3.4:80\n5.6.7.8:81",
       {"|1.2.3.4:80", "|5.6.7.8:81"}},
      // ... and "\b" sees the character before it, so the second search does not start inside "11.2.3.4".
      {"word boundary at the restart",
       R"(\b(?P<host>\d+\.\d+\.\d+\.\d+):(?P<port>\d\d))",
       "",
       "1.2.3.4:8011.2.3.4:90",
       {"|1.2.3.4:80"}},
      // Bodies are read as UTF-8: "." takes the whole two-byte character.
      {"dot takes a whole character",
       R"((?P<host>[\d.]+) . (?P<port>\d+))",
       "",
       "1.2.3.4 \xC3\xA9 8080",
       {"|1.2.3.4:8080"}},
      {"a byte that is not UTF-8 is one character",
       R"((?P<host>[\d.]+).(?P<port>\d+))",
       "",
       "1.2.3.4\xFF"
       "8080 5.6.7.8\xC3"
       "81",
       {"|1.2.3.4:8080", "|5.6.7.8:81"}},
      // A pattern that also matches the empty text still finds every record, past bytes that are not
      // UTF-8, and ends.
      {"empty matches",
       R"((?P<host>(?:\d+\.){3}\d+)?:?(?P<port>\d*))",
       "",
       "\xFF\xC3\xA9 1.2.3.4:80,\xE2\x82 5.6.7.8:81\xFE",
       {"|1.2.3.4:80", "|5.6.7.8:81"}},
      {"matches do not overlap",
       R"((?P<host>\d+\.\d+\.\d+\.\d+):(?P<port>\d+)\S*)",
       "",
       "1.2.3.4:80/5.6.7.8:81 9.9.9.9:82",
       {"|1.2.3.4:80", "|9.9.9.9:82"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys(parseRegex(c.body, source("regex", regexRule(c.pattern), c.hint))), c.want) << c.name;
  }
}

TEST(ParseRegexTest, FillsTheRecord) {
  const auto got =
      parseRegex("socks5 1.2.3.4 1080",
                 source("regex", regexRule(R"((?P<protocol>\S+) (?P<host>\S+) (?P<port>\d+))"), "", 31));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got,
            (std::vector<Proxy>{{.Host = "1.2.3.4", .Port = 1080, .Protocol = "socks5", .SourceID = 31}}));
}

TEST(ParseRegexTest, RuleErrors) {
  struct Case {
    const char* name;
    std::string rule;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"does not compile", regexRule("(?P<host>[0-9.]+"),
       "source 7 compile regex (must be RE2-safe): missing )"},
      {"look-ahead", regexRule("(?=x)"), "source 7 compile regex (must be RE2-safe): "},
      {"back-reference", regexRule(R"((a)\1)"), "source 7 compile regex (must be RE2-safe): "},
      {"object instead of string", R"j({"pattern":"(?P<host>.*)"})j", "source 7 regex rule: "},
      {"missing rule", "", "source 7 regex rule: "},
      {"not JSON", "(?P<host>.*)", "source 7 regex rule: "},
  };
  for (const Case& c : cases) {
    const auto got = parseRegex("1.2.3.4:80", source("regex", c.rule));
    const std::string message = errorText(got);
    EXPECT_EQ(message.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name << ": " << message;
    if (!got.ok()) {
      EXPECT_NE(got.error().cause(), nullptr) << c.name;
    }
  }
}

TEST(ParseRegexTest, LastGroupOfANameCounts) {
  const std::string hosts = regexRule(R"((?P<host>[\d.]+)/(?P<host>[\d.]+):(?P<port>\d+))");
  EXPECT_EQ(keys(parseRegex("10.0.0.1/1.2.3.4:80 1.2.3.4/10.0.0.1:81", source("regex", hosts))),
            Keys{"|1.2.3.4:80"});
  // Also when that last group did not take part in the match: the host is then empty.
  const std::string alternative = regexRule(R"((?P<host>[\d.]+):(?P<port>\d+)|(?P<host>x))");
  EXPECT_EQ(keys(parseRegex("1.2.3.4:80", source("regex", alternative))), Keys{});
}

TEST(ParseRegexTest, NullRuleIsTheEmptyPattern) {
  // The empty pattern matches everywhere, always empty: no records, no error, and the walk ends.
  EXPECT_EQ(keys(parseRegex("1.2.3.4:80", source("regex", "null"))), Keys{});
}

}  // namespace
}  // namespace qrl::scrape

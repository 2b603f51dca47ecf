#include "prober/anonymity.h"

#include <gtest/gtest.h>

#include "prober/result.h"

namespace qrl::prober {
namespace {

TEST(BodyRevealsIP, Cases) {
  struct Case {
    std::string body, address;
    bool want;
  } cases[] = {
      {R"({"headers":{"X-Forwarded-For":"198.51.100.4, 203.0.113.9"}})", "198.51.100.4", true},
      {R"({"origin":"203.0.113.9, 198.51.100.4."})", "198.51.100.4", true},  // trailing dot
      {"seen ::ffff:198.51.100.4 only", "198.51.100.4", false},              // mapped form is another address
      {"client 198.51.100.40 here", "198.51.100.4", false},
      {"client 2001:db8::7 here", " 2001:db8::7\n", true},
      {"client 2001:0db8:0:0::7 here", "2001:db8::7", true},
      {"no address at all", "198.51.100.4", false},
      {"name myhost.example shown", "myhost.example", true},  // not an address: plain substring search
      {"name other shown", "myhost.example", false},
      {std::string(50, '1') + ".2.3.4", "1.2.3.4", false},
      {"", "198.51.100.4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bodyRevealsIP(c.body, c.address), c.want) << c.body << " / " << c.address;
}

TEST(EchoHeaderKeys, Cases) {
  auto keys = echoHeaderKeys(R"({"args":{},"Headers":{"Via":"1.1 x","X-Real-IP":"1.2.3.4","Host":"e"}})");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::set<std::string>{"via", "x-real-ip", "host"}));
  auto empty = echoHeaderKeys(R"({"headers":{},"note":"via proxy"})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  for (const char* none :
       {"not json via", "[1,2]", R"({"headers":null})", R"({"headers":"x"})", R"({"other":{}})"}) {
    EXPECT_FALSE(echoHeaderKeys(none).has_value()) << none;
  }
}

// Echo answers come from the proxy under test: a repeated or differently cased "headers" member reads
// as it would in the whole document (the last of a key counts; the exact key before other casings, else
// the first casing in key order), and names deeper than the header object are not header names.
TEST(EchoHeaderKeys, RepeatedAndCasedMembers) {
  const struct {
    const char* body;
    std::optional<std::set<std::string>> keys;
  } cases[] = {
      {R"({"headers":{"Via":"a"},"headers":{"Host":"b"}})", std::set<std::string>{"host"}},
      {R"({"headers":{"Via":"a"},"headers":"later"})", std::nullopt},
      {R"({"headers":"earlier","headers":{"Via":"a"}})", std::set<std::string>{"via"}},
      {R"({"HEADERS":{"Via":"a"},"headers":{"Host":"b"},"Headers":{"X":"c"}})",
       std::set<std::string>{"host"}},
      {R"({"Headers":{"X-Real-IP":"a"},"HEADERS":{"Via":"b"}})", std::set<std::string>{"via"}},
      {R"({"headers":{"Host":{"Via":{"Forwarded":1}},"Accept":[{"Via":2}]}})",
       std::set<std::string>{"host", "accept"}},
      {R"({"args":{"headers":{"Via":"a"}}})", std::nullopt},
      {R"({"headers":{"Via":"a"})", std::nullopt},  // cut short
      {R"({"headers":{"Via":"a"}} trailing)", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(echoHeaderKeys(c.body), c.keys) << c.body;
  std::string deep = R"({"headers":{"Via":)";
  deep += std::string(600, '[') + std::string(600, ']') + "}}";
  EXPECT_FALSE(echoHeaderKeys(deep).has_value());  // valid, but nested past the bound of outside JSON
}

// The one-pass reader accepts exactly the documents the program's JSON parser accepts (the fuzzer
// compares the two on any input); these are the edges of the grammar a hand-written reader gets wrong.
TEST(EchoHeaderKeys, GrammarEdges) {
  const auto names = [](const std::string& headerValue) {
    return echoHeaderKeys(R"({"headers":{"Via":)" + headerValue + "}}");
  };
  for (const char* good : {"0", "-0", "1.5e+3", "-12E-2", "123456789012345678901234567890", "1e-400", "true",
                           "null", "[]", "[1,[2,{}]]", R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")",
                           "\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", " \t\r\n0 "}) {
    EXPECT_EQ(names(good), std::set<std::string>{"via"}) << good;
  }
  for (const char* bad : {"01",
                          "-",
                          "1.",
                          ".5",
                          "1e",
                          "+1",
                          "1e400",
                          "-1e400",
                          "tru",
                          "nul",
                          "[1,]",
                          "[1 2]",
                          R"("\ud83d")",
                          R"("\ude00")",
                          R"("\ud83d\u0041")",
                          R"("\x")",
                          R"("\u12G4")",
                          "\"a\x01\"",
                          "\"\xC0\xAF\"",
                          "\"\xED\xA0\x80\"",
                          "\"\xF4\x90\x80\x80\"",
                          "\"\xE0\x80\"",
                          "\"unterminated",
                          "[1,{\"a\":}]"}) {
    EXPECT_FALSE(names(bad).has_value()) << bad;
  }
  // A byte-order mark is taken before the document only; a name is read with its escapes.
  EXPECT_EQ(echoHeaderKeys("\xEF\xBB\xBF{\"headers\":{\"V\\u0069a\":1}}"), std::set<std::string>{"via"});
  EXPECT_FALSE(echoHeaderKeys(" \xEF\xBB\xBF{\"headers\":{}}").has_value());
  EXPECT_FALSE(echoHeaderKeys("\xEF\xBB{\"headers\":{}}").has_value());
  EXPECT_EQ(echoHeaderKeys(R"({"head\u0065rs":{"A":1}})"), std::set<std::string>{"a"});
  // As for the program's JSON parser, a NUL byte after the document ends the input.
  EXPECT_EQ(echoHeaderKeys(std::string_view("{\"headers\":{\"A\":1}} \0 trailing", 30)),
            std::set<std::string>{"a"});
  EXPECT_FALSE(echoHeaderKeys(std::string_view("{\"headers\":{\"A\":1}} trailing\0", 29)).has_value());
}

TEST(EchoShowsProxyHeader, Verdicts) {
  EXPECT_EQ(echoShowsProxyHeader(R"({"headers":{"Host":"e","X-Forwarded-For":"1.2.3.4"}})"), true);
  EXPECT_EQ(echoShowsProxyHeader(R"({"headers":{"Host":"e","X-Forwarded-Fort":"1"}})"), false);
  EXPECT_EQ(echoShowsProxyHeader(R"({"headers":{"Host":"e"},"headers":{"Via":"x"}})"), true);
  EXPECT_EQ(echoShowsProxyHeader(R"({"headers":{"Via":"x"},"headers":{"Host":"e"}})"), false);
  EXPECT_EQ(echoShowsProxyHeader(R"({"args":{"Via":1},"headers":{}})"), false);
  EXPECT_EQ(echoShowsProxyHeader("via proxy"), std::nullopt);
}

TEST(EchoURL, HttpProxiesGetPlainHttp) {
  EXPECT_EQ(echoURLFor("https://echo.example/get", "http"), "http://echo.example/get");
  EXPECT_EQ(echoURLFor("https://echo.example/get", "https"), "http://echo.example/get");
  EXPECT_EQ(echoURLFor("https://echo.example/get", "socks5"), "https://echo.example/get");
  EXPECT_EQ(echoURLFor("https://echo.example/get", "socks4"), "https://echo.example/get");
}

TEST(ResultJson, FlatFormOmitsEmptyAndSortsTargets) {
  Result dead;
  dead.Proxy.Host = "203.0.113.9";
  dead.Proxy.Port = 8080;
  EXPECT_EQ(jsonCompact(toJson(dead)), R"({"proxy":{"host":"203.0.113.9","port":8080},"alive":false})");

  Result live = dead;
  live.Alive = true;
  live.Protocol = "socks5";
  live.LatencyMs = 0;  // under a millisecond: left out
  live.Anonymity = "elite";
  live.Country = "DE";
  live.Target = "pass";
  live.Targets = {
      {"https://b.example/", "fail"}, {"https://B.example/", "pass"}, {"https://a.example/", "pass"}};
  live.Enrich.BlacklistHits = {"zen.example"};
  live.Enrich.Blacklisted = true;
  live.Fraud.Score = 12;
  live.Fraud.VPN = true;
  const std::string text = jsonCompact(toJson(live));
  EXPECT_EQ(
      text,
      R"({"proxy":{"host":"203.0.113.9","port":8080},"alive":true,"protocol":"socks5","anonymity":"elite",)"
      R"("country":"DE","target":"pass","targets":{"https://B.example/":"pass","https://a.example/":"pass",)"
      R"("https://b.example/":"fail"},"blacklisted":true,"blacklistHits":["zen.example"],"fraudScore":12,)"
      R"("fraudVpn":true})");
  Result back;
  ASSERT_TRUE(resultFromJson(toJson(live), back));
  EXPECT_EQ(jsonCompact(toJson(back)), text);
  EXPECT_FALSE(resultFromJson(Json::parse(R"({"alive":"yes"})"), back));
}

}  // namespace
}  // namespace qrl::prober

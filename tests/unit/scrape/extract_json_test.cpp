/*
 * Pins how a JSON body becomes proxy records. The first two tests check path lookup and the
 * conversion of a value to text on their own; the rest run parseJSON on whole bodies, with a rule
 * that names the path to the list and, within each element, the paths to host, port and protocol.
 * Successful results are compared as ordered "protocol|address" keys, so a dropped, extra or
 * reordered record fails the test. Failures are compared by message text, which makes the wording
 * of errors part of what is fixed here.
 */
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

// A body that does not parse is recorded as a failure but does not stop the test: the caller gets
// a default Json instead of dereferencing an error.
Json parsed(std::string_view text) {
  Expected<Json> doc = parseJson(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc ? *doc : Json();
}

TEST(DigPathTest, FollowsObjectKeysOnly) {
  // The keys "d.e" and "" are there to catch a looser lookup: the first contains the separator
  // itself, and "" inside "" is what the path "." reaches once split into two empty keys.
  const Json doc = parsed(R"({"a":{"b":{"c":1}},"l":[{"x":2}],"d.e":3,"":{"":4},"n":null})");
  struct Case {
    const char* path;
    // A member that is present but null differs from a missing one: "n" wants the text "null",
    // while "a.x" wants no result at all.
    const char* want;  // compact JSON of the result, or nullptr for none
  };
  const Case cases[] = {
      {"a.b.c", "1"},    {"a.b", R"({"c":1})"}, {"n", "null"},
      {"a.x", nullptr},  {"a.x.y", nullptr},    {"a.b.c.d", nullptr},  // a number has no keys
      {"l.0", nullptr},                                                // lists are never indexed
      {"l.x", nullptr},  {"d.e", nullptr},                             // the path is split on every dot
      {".", "4"},                                                      // two empty keys
      {"a..c", nullptr}, {"A", nullptr},                               // keys compare exactly
  };
  for (const Case& c : cases) {
    const Json* got = digPath(doc, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(got->dump(), c.want) << c.path;
    }
  }
  // The empty path means the document itself, not its "" member, and the comparison of addresses
  // shows that the result points into the caller's document instead of at a copy. The document
  // must therefore outlive the pointer.
  EXPECT_EQ(digPath(doc, ""), &doc);
  const Json list = parsed("[1]");
  EXPECT_EQ(digPath(list, "0"), nullptr);
}

TEST(AsStringTest, Table) {
  struct Case {
    const char* json;
    std::string want;
  };
  // Numbers come out in plain decimal, never with an exponent, and a whole value loses its
  // fraction, so 8080, 8080.0 and 8.08e3 all give "8080". Large values are their significant
  // digits padded with zeros: 1.7976931348623157e308 is 17 digits followed by 292 zeros, 309 in
  // all. Strings pass through untouched, spaces included.
  const Case cases[] = {
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {"8080", "8080"},
      {"8080.0", "8080"},
      {"8.08e3", "8080"},
      {"-3", "-3"},
      {"-0.0", "0"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"1e-7", "0.0000001"},
      {"1e21", "1000000000000000000000"},
      {"123456789012345678901234", "123456789012345690000000"},
      {"1.5e-7", "0.00000015"},
      {"-2.5e-3", "-0.0025"},
      {"123.456", "123.456"},
      {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
      // Integers go through a double: beyond 2^53 they read as the nearest double does.
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {R"("text")", "text"},
      {R"(" 1.2.3.4 ")", " 1.2.3.4 "},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    const Json v = parsed(c.json);
    EXPECT_EQ(asString(&v), c.want) << c.json;
  }
  // The casts pick the overload, since a bare nullptr would fit either pointer type. A null
  // pointer is also what digPath gives for a missing member, and it reads as empty text.
  EXPECT_EQ(asString(static_cast<const Json*>(nullptr)), "");
  EXPECT_EQ(asString(static_cast<const SortedJson*>(nullptr)), "");

  // Containers stand for something no field check accepts, even when they hold a valid value.
  for (const char* json : {"{}", R"({"a":"1.2.3.4"})", "[]", "[8080]", R"(["socks5"])"}) {
    const Json v = parsed(json);
    const std::string s = asString(&v);
    // The exact text is left open; what matters is that it is not empty, as a missing value would
    // be, and that host, port and protocol checks all turn it down.
    EXPECT_FALSE(s.empty()) << json;
    EXPECT_FALSE(validHost(s)) << json;
    EXPECT_FALSE(parsePort(s).has_value()) << json;
    EXPECT_EQ(knownProtocol(s), "") << json;
  }
}

TEST(ParseJsonTest, Records) {
  const std::string rule = R"({"list":"data.proxies","host":"ip","port":"port","protocol":"type"})";
  const std::string body = R"({"data":{"proxies":[
      {"ip":"1.2.3.4","port":3128},
      {"ip":"5.6.7.8","port":"3128"},
      {"ip":"9.9.9.9","port":" 8080 "},
      {"ip":" 4.4.4.4","port":80},
      {"ip":"8.8.8.8","port":80,"type":["socks5","http"]},
      {"ip":"8.8.4.4","port":81,"type":[]},
      {"ip":"1.1.1.1","port":82,"type":"HTTP"},
      {"ip":"2.2.2.2","port":83,"type":"https"},
      {"ip":"2.2.2.3","port":84,"type":[["socks4"]]},
      {"ip":"3.3.3.3","port":3128.0},
      {"ip":"3.3.3.4","port":3128.5},
      {"ip":"3.3.3.5","port":1e21},
      {"ip":"3.3.3.6","port":true},
      {"ip":"3.3.3.7","port":{"n":80}},
      {"ip":"10.1.1.1","port":80},
      {"ip":"2001:db8::5","port":443,"type":"socks4"},
      "1.2.3.4:80",
      null,
      [1]
  ]}})";
  EXPECT_EQ(keys(parseJSON(body, source("json", rule, "http"))), (Keys{
                                                                     "http|1.2.3.4:3128",
                                                                     "http|5.6.7.8:3128",
                                                                     "http|9.9.9.9:8080",
                                                                     "socks5|8.8.8.8:80",
                                                                     "http|8.8.4.4:81",
                                                                     "http|1.1.1.1:82",
                                                                     "https|2.2.2.2:83",
                                                                     "http|2.2.2.3:84",
                                                                     "http|3.3.3.3:3128",
                                                                     "socks4|[2001:db8::5]:443",
                                                                 }));
}

TEST(ParseJsonTest, RuleShapes) {
  struct Case {
    const char* name;
    std::string rule;
    const char* hint;
    std::string body;
    Keys want;
  };
  const Case cases[] = {
      {"root list",
       R"({"list":"","host":"h","port":"p"})",
       "",
       R"([{"h":"1.2.3.4","p":80}])",
       {"|1.2.3.4:80"}},
      {"nested fields",
       R"({"list":"r","host":"addr.ip","port":"addr.port","protocol":"meta.kind"})",
       "socks4",
       R"({"r":[{"addr":{"ip":"1.2.3.4","port":"1080"},"meta":{"kind":"socks5"}},{"addr":{"ip":"5.6.7.8","port":1081}}]})",
       {"socks5|1.2.3.4:1080", "socks4|5.6.7.8:1081"}},
      {"no protocol path ignores a protocol member",
       R"({"list":"","host":"h","port":"p"})",
       "https",
       R"([{"h":"1.2.3.4","p":80,"protocol":"socks5"}])",
       {"https|1.2.3.4:80"}},
      {"elements that are the values themselves",
       R"({"list":"hosts","host":"","port":""})",
       "",
       R"({"hosts":["1.2.3.4",80]})",
       {}},
      {"empty list", R"({"list":"x","host":"h","port":"p"})", "", R"({"x":[]})", {}},
      {"rule encoded twice",
       Json(R"({"list":"","host":"h","port":"p"})").dump(),
       "",
       R"([{"h":"1.2.3.4","p":80}])",
       {"|1.2.3.4:80"}},
      // A string that is not UTF-8 elsewhere in the body does not cost the list.
      {"stray Latin-1 byte",
       R"({"list":"","host":"h","port":"p"})",
       "",
       "[{\"h\":\"1.2.3.4\",\"p\":80,\"city\":\"M\xFCnchen\"}]",
       {"|1.2.3.4:80"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keys(parseJSON(c.body, source("json", c.rule, c.hint))), c.want) << c.name;
}

TEST(ParseJsonTest, Errors) {
  const std::string rule = R"({"list":"data","host":"h","port":"p"})";
  struct Case {
    const char* name;
    std::string rule;
    std::string body;
    std::string want;  // the whole message, or its prefix when it ends in ": "
  };
  // A missing list is an error, unlike the empty list above, which gives no records. The rule
  // error cases use the valid body "[]", so their message can only come from the rule.
  const Case cases[] = {
      {"list path leads to an object", rule, R"({"data":{"h":"1.2.3.4","p":80}})",
       R"(source 7 json: list path "data" is not an array)"},
      {"list path missing", rule, R"({"other":[]})", R"(source 7 json: list path "data" is not an array)"},
      {"list path through a list", R"({"list":"a.b"})", R"({"a":[{"b":[]}]})",
       R"(source 7 json: list path "a.b" is not an array)"},
      {"root is not a list", R"({"list":""})", R"({"a":[]})",
       R"(source 7 json: list path "" is not an array)"},
      {"path quoted with escapes", R"({"list":"a\"b\n"})", "{}",
       R"(source 7 json: list path "a\"b\n" is not an array)"},
      {"body not JSON", rule, R"({"data":[)", "source 7 decode json body: "},
      {"empty body", rule, "", "source 7 decode json body: "},
      {"trailing text", rule, R"({"data":[]} x)", "source 7 decode json body: "},
      {"rule of the wrong type", "[1]", "[]", "source 7 json rule: "},
      {"rule member of the wrong type", R"({"list":5})", "[]", "source 7 json rule: "},
      {"rule missing", "", "[]", "source 7 json rule: "},
  };
  for (const Case& c : cases) {
    const auto got = parseJSON(c.body, source("json", c.rule));
    const std::string message = errorText(got);
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(message.substr(0, c.want.size()), c.want) << c.name << ": " << message;
      // The prefix alone is not enough: some detail must follow it.
      EXPECT_GT(message.size(), c.want.size()) << c.name;
      // errorText has already recorded a failure for an unexpected success; this guard keeps
      // error() from being called on one.
      if (!got.ok()) {
        EXPECT_NE(got.error().cause(), nullptr) << c.name;
      }
    } else {
      EXPECT_EQ(message, c.want) << c.name;
    }
  }
}

TEST(ParseJsonTest, NestingLimit) {
  // The enclosing object is itself one level, so depth 10000 means 9999 nested arrays inside it.
  // The depth must be at least 1, because the unsigned subtraction would wrap at 0.
  const auto nested = [](std::size_t depth) {
    return "{\"list\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Deep but within the limit: decoded, and the list is simply not where the rule says.
  EXPECT_EQ(errorText(parseJSON(nested(10000), source("json", R"({"list":"x"})"))),
            R"(source 7 json: list path "x" is not an array)");
  // One level more changes the kind of failure: the body is now refused while decoding, before the
  // list path is looked up.
  const std::string tooDeep = errorText(parseJSON(nested(10001), source("json", R"({"list":"x"})")));
  EXPECT_EQ(tooDeep.rfind("source 7 decode json body: ", 0), 0u) << tooDeep;
  // Brackets inside strings do not count.
  const std::string inString =
      R"({"list":[{"h":"1.2.3.4","p":80,"s":")" + std::string(20000, '[') + R"("}]})";
  EXPECT_EQ(keys(parseJSON(inString, source("json", R"({"list":"list","host":"h","port":"p"})"))),
            Keys{"|1.2.3.4:80"});
}

}  // namespace
}  // namespace qrl::scrape

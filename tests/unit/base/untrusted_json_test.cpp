#include "base/untrusted_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qrl {
namespace {

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(UntrustedJson, ParsesWhatTheOrderedReaderParses) {
  for (const char* text : {R"({"b":[1,-2,3.5,true,null,"x"],"a":{"c":{}}})", "null", "  7 ", R"("\u00e9")",
                           R"([{"k":1,"k":2}])", "18446744073709551615"}) {
    const auto untrusted = parseUntrustedJson(text);
    const auto ordered = parseJson(text);
    ASSERT_TRUE(untrusted.ok()) << text;
    ASSERT_TRUE(ordered.ok()) << text;
    // Same values; members come out in key order.
    EXPECT_EQ(orderedFromSorted(*untrusted).dump(), Json(SortedJson(*ordered)).dump()) << text;
  }
  EXPECT_EQ(parseUntrustedJson(R"({"k":1,"k":2})")->at("k"), 2);  // the last of a repeated key counts
}

TEST(UntrustedJson, Refusals) {
  struct Case {
    std::string text;
    JsonLimits limits;
    const char* error;
  } cases[] = {
      {"", {}, "invalid character in JSON document"},
      {"{\"a\":1", {}, "invalid character in JSON document"},
      {"[1] x", {}, "invalid character in JSON document"},
      {"\"\xff\"", {}, "invalid character in JSON document"},
      {nested(513), {}, "exceeded max depth"},
      {"[{\"a\":" + nested(511) + "}]", {}, "exceeded max depth"},
      {nested(6), {.maxDepth = 5}, "exceeded max depth"},
      {"[1,2,3]", {.maxBytes = 6}, "JSON document exceeds 6 bytes"},
      // A megabyte of brackets, as a hostile catalogue rule would hold.
      {std::string(1u << 20, '['), {}, "exceeded max depth"},
  };
  for (const auto& c : cases) {
    const auto got = parseUntrustedJson(c.text, c.limits);
    ASSERT_FALSE(got.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(got.error().message(), c.error) << c.text.substr(0, 40);
  }
  EXPECT_TRUE(parseUntrustedJson(nested(512)).ok());
  EXPECT_TRUE(parseUntrustedJson(nested(5), {.maxDepth = 5}).ok());
  EXPECT_TRUE(parseUntrustedJson("[1,2,3]", {.maxBytes = 7}).ok());
}

// Many distinct keys: every one kept, found by key, and handed on in key order.
TEST(UntrustedJson, ManyDistinctKeys) {
  constexpr int kKeys = 50000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    if (i != 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  const auto doc = parseUntrustedJson(text);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(doc->at("k49999"), 49999);
  const Json ordered = orderedFromSorted(*doc);
  ASSERT_EQ(ordered.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(ordered.begin().key(), "k0");
  EXPECT_EQ(ordered.back(), 9999);  // "k9999" sorts last
}

TEST(JsonObjectOfUniqueMembers, KeepsTheGivenOrder) {
  const Json o = jsonObjectOfUniqueMembers({{"b", 1}, {"a", Json::array({1})}, {"c", "x"}});
  EXPECT_EQ(jsonCompact(o), R"({"b":1,"a":[1],"c":"x"})");
  EXPECT_EQ(o.at("a"), Json::array({1}));
  EXPECT_EQ(jsonCompact(jsonObjectOfUniqueMembers({})), "{}");
}

}  // namespace
}  // namespace qrl

#include "base/json_doc.h"

#include <gtest/gtest.h>

namespace qrl {
namespace {

TEST(JsonDocument, IndentOrderAndEscapes) {
  Json doc = Json::object();
  doc["zeta"] = 1;
  doc["alpha"] = "<b>&\xe2\x80\xa8";
  doc["list"] = Json::array();
  doc["bad"] = std::string("a\xff", 2);
  EXPECT_EQ(jsonDocument(doc),
            "{\n  \"zeta\": 1,\n  \"alpha\": \"\\u003cb\\u003e\\u0026\\u2028\",\n  \"list\": [],\n"
            "  \"bad\": \"a\xef\xbf\xbd\"\n}");
  EXPECT_EQ(jsonCompact(doc).find('\n'), std::string::npos);
}

TEST(JsonFieldReader, WrongTypesFailButOthersDecode) {
  auto doc = parseJson(R"({"n": "seven", "s": "text", "b": true, "Big": 18446744073709551615,
                           "f": 1.5, "list": ["a", 2, "c"], "NAME": "folded", "skip": null})");
  ASSERT_TRUE(doc.ok());
  JsonFieldReader r(*doc);
  std::int64_t n = 5, big = 1, f = 2;
  std::string s, name, skip = "kept";
  bool b = false;
  std::vector<std::string> list;
  r.read("n", n);
  r.read("s", s);
  r.read("b", b);
  r.read("big", big);
  r.read("f", f);
  r.read("list", list);
  r.read("name", name);
  r.read("skip", skip);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(n, 5);
  EXPECT_EQ(big, 1);  // out of range for a signed 64-bit field
  EXPECT_EQ(f, 2);    // a fraction does not decode into an integer
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(name, "folded");
  EXPECT_EQ(skip, "kept");
}

TEST(JsonFieldReader, CleanDocumentDoesNotFail) {
  auto doc = parseJson(R"({"n": -4, "list": null})");
  ASSERT_TRUE(doc.ok());
  JsonFieldReader r(*doc);
  std::int64_t n = 0;
  std::vector<std::string> list{"x"};
  r.read("n", n);
  r.read("list", list);
  r.read("absent", n);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(n, -4);
  EXPECT_TRUE(list.empty());
}

TEST(ParseJson, RejectsMalformedWithoutThrowing) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1}x"}) {
    EXPECT_FALSE(parseJson(bad).ok()) << bad;
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(parseJson(deep).ok());
}

}  // namespace
}  // namespace qrl

namespace qrl {
namespace {

TEST(JsonDocumentOfMembers, SameTextAsAnOrderedObject) {
  Json doc = Json::object();
  doc["1.2.3.4:80"] = Json{{"checks", 2}, {"note", "a<b"}, {"list", Json::array({1, 2})}};
  doc["[2001:db8::1]:8080"] = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    members.emplace_back(it.key(), it.value());
  EXPECT_EQ(jsonDocumentOfMembers(members), jsonDocument(doc));
  EXPECT_EQ(jsonDocumentOfMembers({}), jsonDocument(Json::object()));
}

}  // namespace
}  // namespace qrl

#include <gtest/gtest.h>

#include <string>

#include "base/json_doc.h"
#include "extract_test_util.h"
#include "scrape/extractors.h"
#include "scrape/parse_source.h"

namespace qrl::scrape {
namespace {

using namespace std::string_literals;

using testutil::errorText;
using testutil::keys;
using testutil::Keys;
using testutil::source;

std::string cssRule(const char* row, const char* host = "", const char* port = "") {
  return Json{{"row", row}, {"host", host}, {"port", port}}.dump();
}

// A typical list page: a header row, cells with nested markup and padding, rows that must be skipped,
// and a free-text list elsewhere on the page.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><title>Free proxies</title></head><body>
<table id="list" class="proxies">
  <tr><th>IP</th><th>Port</th></tr>
  <tr><td class="ip"> 1.2.3.4 </td><td class="port">8080</td></tr>
  <tr><td class="ip"><b>5.6.7</b>.8</td><td class="port"><span>31</span>28</td></tr>
  <tr><td class="ip">10.0.0.1</td><td class="port">80</td></tr>
  <tr><td class="ip">9.9.9.9</td></tr>
  <tr><td class="ip">8.8.8.8</td><td class="port">99999</td></tr>
  <tr><td class="ip">2001:db8::7</td><td class="port">3128</td></tr>
</table>
<ul><li>socks5://4.4.4.4:1080 and 7.7.7.7:81</li><li>nothing here</li></ul>
</body></html>)";

TEST(ParseCssTest, Records) {
  struct Case {
    const char* name;
    std::string rule;
    const char* hint;
    Keys want;
  };
  const Case cases[] = {
      {"cells by class",
       cssRule("#list tr", "td.ip", "td.port"),
       "socks4",
       {"socks4|1.2.3.4:8080", "socks4|5.6.7.8:3128", "socks4|[2001:db8::7]:3128"}},
      {"the hint is not lower-cased",
       cssRule("#list tr", "td.ip", "td.port"),
       "SOCKS4",
       {"|1.2.3.4:8080", "|5.6.7.8:3128", "|[2001:db8::7]:3128"}},
      {"cells by position",
       cssRule("tr", "td:first-child", "td:nth-child(2)"),
       "",
       {"|1.2.3.4:8080", "|5.6.7.8:3128", "|[2001:db8::7]:3128"}},
      {"sibling combinators",
       cssRule("tr", "td:first-child", "td.ip + td"),
       "",
       {"|1.2.3.4:8080", "|5.6.7.8:3128", "|[2001:db8::7]:3128"}},
      {"following sibling",
       cssRule("tr:nth-child(2) ~ tr:nth-child(3)", "td", "td ~ td"),
       "",
       {"|5.6.7.8:3128"}},
      // Inside a row, a selector may still name the row's ancestors, as in querySelector.
      {"ancestors outside the row",
       cssRule("tr", "table.proxies td.ip", "body > table td.port"),
       "",
       {"|1.2.3.4:8080", "|5.6.7.8:3128", "|[2001:db8::7]:3128"}},
      // Rows in document order, whatever order the selector list names them in.
      {"document order",
       cssRule("tr:nth-child(3), tr:nth-child(2)", ".ip", ".port"),
       "",
       {"|1.2.3.4:8080", "|5.6.7.8:3128"}},
      {"attribute selectors",
       cssRule("[id=list] tr", "[class^=i]", "[class$=rt]"),
       "",
       {"|1.2.3.4:8080", "|5.6.7.8:3128", "|[2001:db8::7]:3128"}},
      {"negation",
       cssRule("tr:not(:first-child)", "td:not(.port)", "td:not(.ip)"),
       "",
       {"|1.2.3.4:8080", "|5.6.7.8:3128", "|[2001:db8::7]:3128"}},
      // Only elements inside the row count, never the row itself.
      {"row is not its own cell", cssRule("td.ip", "td", "td"), "", {}},
      {"whole row text when the port selector is empty",
       cssRule("li", "span", ""),
       "http",
       {"socks5|4.4.4.4:1080", "http|7.7.7.7:81"}},
      {"whole row text when the host selector is empty",
       cssRule("li", "", "span"),
       "",
       {"socks5|4.4.4.4:1080", "|7.7.7.7:81"}},
      {"whole row text of table rows", cssRule("table", "", ""), "", {}},
      {"selector that does not compile", cssRule("tr[", "td", "td"), "", {}},
      // mycss's own parsing never ends on the first and crashes on the second.
      {"selector that stalls the parser", cssRule("tr", "td[]]", "td"), "", {}},
      {"selector that leaves the parser without a state", cssRule("tr", "td:not([]a]", "td"), "", {}},
      {"type selectors ignore case",
       cssRule("TR", "TD.ip", "Td.port"),
       "",
       {"|1.2.3.4:8080", "|5.6.7.8:3128", "|[2001:db8::7]:3128"}},
      {"empty row selector", cssRule("", "", ""), "", {}},
      {"host selector that does not compile", cssRule("tr", "td:first-child(", "td.port"), "", {}},
      {"unsupported pseudo-classes", cssRule("tr:has(td)", "td", "td"), "", {}},
      {"non-standard pseudo-class", cssRule("tr", "td:contains(1)", "td.port"), "", {}},
      {"pseudo-elements match nothing", cssRule("li::before"), "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keys(parseCSS(kPage, source("css", c.rule, c.hint))), c.want) << c.name;
}

TEST(ParseCssTest, FillsTheRecord) {
  const auto got = ParseSource(kPage, source("css", cssRule("tr", ".ip", ".port"), "https", 44));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front(), (Proxy{.Host = "1.2.3.4", .Port = 8080, .Protocol = "https", .SourceID = 44}));
}

TEST(ParseCssTest, AwkwardBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string rule;
    Keys want;
  };
  const std::string cells = cssRule("tr", "td:nth-child(2)", "td:nth-child(3)");
  const Case cases[] = {
      {"markup repaired", "<table><tr><td>x<td>1.2.3.4<td>8080</table>", cells, {"|1.2.3.4:8080"}},
      {"no markup at all", "1.2.3.4:80", cssRule("body"), {"|1.2.3.4:80"}},
      {"empty body", "", cssRule("body"), {}},
      {"NUL bytes and invalid UTF-8 in other cells",
       "<table><tr><td>\xFF\x00\xC3</td><td>1.2.3.4</td><td>80</td></tr></table>"s,
       cells,
       {"|1.2.3.4:80"}},
      {"NUL bytes and invalid UTF-8 around free text",
       "<p>\xFE\x00 1.2.3.4:80 \x00\xFF</p>"s,
       cssRule("p"),
       {"|1.2.3.4:80"}},
      // The declared character set is not followed: the bytes stay UTF-8 (as UTF-16 they would be
      // nonsense).
      {"declared charset ignored",
       R"(<meta charset="utf-16le"><table><tr><td>-</td><td>1.2.3.4</td><td>80</td></tr></table>)",
       cells,
       {"|1.2.3.4:80"}},
      {"entities decoded",
       "<table><tr><td></td><td>&#49;.2.3.4</td><td>&#x38;0</td></tr></table>",
       cells,
       {"|1.2.3.4:80"}},
      {"script text counts",
       "<div><script>var p = '1.2.3.4:80';</script></div>",
       cssRule("div"),
       {"|1.2.3.4:80"}},
      {"comments do not", "<div><!-- 1.2.3.4:80 --></div>", cssRule("div"), {}},
      // White space dropped before the first text, then more text merged into that text node across
      // an ignored tag: the parser's buffer must grow rather than overflow (the sanitizers see it).
      {"text merged after dropped white space",
       "           1.2.3.4:80 <tr>\n_xxN__xxx",
       cssRule("body"),
       {"|1.2.3.4:80"}},
      // A tag cut off by the end of the body is dropped, not read as text.
      {"unfinished tag at the end", "<table><tr><td>x</td><td>1.2.3.4</td><td>80<b", cells, {"|1.2.3.4:80"}},
      {"unfinished end tag at the end", "<p>1.2.3.4:80</p", cssRule("p"), {"|1.2.3.4:80"}},
      // Every matching row contributes, also when one lies inside another.
      {"nested rows", "<div><div>1.2.3.4:80</div></div>", cssRule("div"), {"|1.2.3.4:80", "|1.2.3.4:80"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keys(parseCSS(c.body, source("css", c.rule))), c.want) << c.name;
}

TEST(ParseCssTest, DeepAndWideDocuments) {
  // Long runs of siblings and chains of sibling combinators stay linear.
  std::string wide = "<table>";
  for (int i = 0; i < 3000; ++i)
    wide += "<tr><td>1.2.3.4</td><td>80</td></tr>";
  wide += "</table>";
  const auto rows = parseCSS(wide, source("css", cssRule("tr ~ tr ~ tr ~ tr ~ tr", "td", "td + td")));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->size(), 2996u);

  // Nesting up to the limit is read (without recursion, so the stack is safe) ...
  std::string deep;
  for (int i = 0; i < 500; ++i)
    deep += "<span>";
  deep += "1.2.3.4:80";
  EXPECT_EQ(keys(parseCSS(deep, source("css", cssRule("body > span span span")))), Keys(498, "|1.2.3.4:80"));
  // ... beyond it the page fails, instead of costing time quadratic in its depth.
  for (int i = 0; i < 20000; ++i)
    deep += "<div>";
  EXPECT_EQ(errorText(parseCSS(deep, source("css", cssRule("div")))),
            "source 7 parse html: elements nested more than 512 deep");
}

TEST(ParseCssTest, MarkupThatMultipliesNodes) {
  // Formatting elements left open are re-created in every later paragraph: a few kilobytes would
  // make millions of nodes. The parse stops at a node budget proportional to the body.
  std::string body = "<div>";
  for (int i = 0; i < 300; ++i)
    body += "<b id=" + std::to_string(i) + ">";
  body += "</div>";
  for (int i = 0; i < 2000; ++i)
    body += "<p>1.2.3.4:80</p>";
  const std::string message = errorText(parseCSS(body, source("css", cssRule("p"))));
  EXPECT_EQ(message.rfind("source 7 parse html: markup makes more than ", 0), 0u) << message;
  // The same paragraphs without the open formatting elements are fine.
  EXPECT_EQ(keys(parseCSS(body.substr(body.find("</div>")), source("css", cssRule("p")))).size(), 2000u);
}

// Once a bound has switched tree building off, a "<![" later in the body used to crash the parser; a
// "<![CDATA[" in ordinary HTML is a bogus comment and reads as one.
TEST(ParseCssTest, MarkupDeclarationAfterTheGuardTripped) {
  std::string body = "<p>";
  for (int i = 0; i < 700; ++i)
    body += "<b><i>";
  body += "<![CDATA[x]]><table><tr><td>1.2.3.4</td><td>80</td></tr></table>";
  EXPECT_NE(errorText(parseCSS(body, source("css", cssRule("tr", "td", "td + td")))), "");
  const std::string plain = "<table><tr><td><![CDATA[9.9.9.9:1]]>1.2.3.4</td><td>80</td></tr></table><![x";
  EXPECT_EQ(keys(parseCSS(plain, source("css", cssRule("tr", "td", "td + td")))), Keys{"|1.2.3.4:80"});
}

TEST(ParseCssTest, TextBudget) {
  // Rows nested inside one another repeat their text; past a multiple of the body's size the source
  // fails as a whole rather than taking ever longer.
  std::string body;
  for (int i = 0; i < 30; ++i)
    body += "<div>";
  body += std::string(300000, 'x');
  const std::string message = errorText(parseCSS(body, source("css", cssRule("div"))));
  EXPECT_EQ(message.rfind("source 7 css: the selected rows hold more than ", 0), 0u) << message;
  // The same text in one row is fine.
  EXPECT_EQ(keys(parseCSS(body, source("css", cssRule("body")))), Keys{});
}

TEST(ParseCssTest, RuleErrors) {
  struct Case {
    std::string rule;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"42", "source 7 css rule: "},
      {R"({"row":["tr"]})", "source 7 css rule: "},
      {"", "source 7 css rule: "},
      {"{", "source 7 css rule: "},
  };
  for (const Case& c : cases) {
    const std::string message = errorText(parseCSS(kPage, source("css", c.rule)));
    EXPECT_EQ(message.rfind(c.wantPrefix, 0), 0u) << c.rule << ": " << message;
  }
  // The rule may also arrive encoded twice.
  EXPECT_EQ(keys(parseCSS(kPage, source("css", Json(cssRule("li")).dump()))),
            (Keys{"socks5|4.4.4.4:1080", "|7.7.7.7:81"}));
}

}  // namespace
}  // namespace qrl::scrape

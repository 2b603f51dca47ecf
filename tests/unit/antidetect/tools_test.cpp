/*
 * Pins down the texts exchanged with antidetect tools: import lines, the profile creation body,
 * tool names, and how replies are judged. Inputs are built in memory and results compared with
 * literal strings, so a changed separator, member order or wording fails a test. The larger format
 * and reply checks run through tables in which each row is one case. Credentials are planted in
 * some proxies to show that they do not turn up in the output.
 */
#include "antidetect/tools.h"

#include <gtest/gtest.h>

#include "antidetect/handoff.h"
#include "antidetect/local_api.h"

namespace qrl::antidetect {
namespace {

// Leaves the user, password and HasAuth members at their defaults; tests that need credentials set
// them afterwards.
scrape::Proxy proxy(std::string host, std::int64_t port, std::string protocol) {
  return {.Host = std::move(host), .Port = port, .Protocol = std::move(protocol)};
}

TEST(ImportLines, EachToolsFormatForEveryProtocol) {
  struct Case {
    const char* tool;
    scrape::Proxy proxy;
    const char* line;
  };
  // The rows fix the less obvious choices. SOCKS4 is written as http for Dolphin and AdsPower, an
  // empty protocol becomes http for AdsPower, and letter case is ignored. IPv6 hosts get brackets,
  // since their colons would otherwise run into the port. A tool id such as "multilogin" gets the
  // same host:port:protocol form as GoLogin.
  const Case cases[] = {
      {kDolphin, proxy("203.0.113.5", 8080, "http"), "http://203.0.113.5:8080"},
      {kDolphin, proxy("203.0.113.5", 443, "https"), "https://203.0.113.5:443"},
      {kDolphin, proxy("203.0.113.5", 1080, "socks4"), "http://203.0.113.5:1080"},
      {kDolphin, proxy("203.0.113.5", 1080, "SOCKS5"), "socks5://203.0.113.5:1080"},
      {kDolphin, proxy("2001:db8::7", 1080, "socks5"), "socks5://[2001:db8::7]:1080"},
      {kAdsPower, proxy("203.0.113.5", 8080, ""), "203.0.113.5:8080:http"},
      {kAdsPower, proxy("203.0.113.5", 1080, "socks4"), "203.0.113.5:1080:http"},
      {kGoLogin, proxy("203.0.113.5", 1080, "socks5"), "203.0.113.5:1080:socks5"},
      {kGoLogin, proxy("2001:db8::7", 3128, "Https"), "[2001:db8::7]:3128:https"},
      {"multilogin", proxy("203.0.113.5", 1080, "socks5"), "203.0.113.5:1080:socks5"},
  };
  for (const Case& c : cases) {
    // The streamed text names the row, because all the rows fail on this same line.
    EXPECT_EQ(importLine(c.tool, c.proxy), c.line) << c.tool << " " << c.proxy.Protocol;
  }
}

TEST(ImportLines, ListKeepsPoolOrderEndsEveryLineAndCarriesNoCredentials) {
  scrape::Proxy withAuth = proxy("203.0.113.9", 1080, "socks5");
  withAuth.User = "alice";
  withAuth.Pass = "secret";
  withAuth.HasAuth = true;
  // The hosts end in 2, 9 and 1, so sorting the pool would change the text. The proxy with
  // credentials stands in the middle, where a leaked user or password would break the exact
  // comparison.
  const std::vector<scrape::Proxy> pool = {proxy("203.0.113.2", 80, "http"), withAuth,
                                           proxy("203.0.113.1", 81, "https")};
  EXPECT_EQ(importText(kDolphin, pool),
            "http://203.0.113.2:80\nsocks5://203.0.113.9:1080\nhttps://203.0.113.1:81\n");
  EXPECT_EQ(importText(kGoLogin, pool),
            "203.0.113.2:80:http\n203.0.113.9:1080:socks5\n203.0.113.1:81:https\n");
  // An empty pool gives an empty text, not a lone newline.
  EXPECT_EQ(importText(kGoLogin, {}), "");
}

TEST(ProfileBody, FieldsTypesAndOrderWithoutCredentials) {
  scrape::Proxy p = proxy("2001:db8::7", 1080, "socks4");
  p.User = "alice";
  p.Pass = "secret";
  p.HasAuth = true;
  // Comparing the compact text checks member order and types as well as values: the port is the
  // string "1080", not a number. The IPv6 address has brackets in the profile name, where a port
  // follows, but none in proxy_host. The socks4 proxy is announced as http.
  EXPECT_EQ(
      jsonCompact(profileCreateBody(p)),
      R"({"name":"Quorrel [2001:db8::7]:1080","group_id":"0","user_proxy_config":{"proxy_soft":"other",)"
      R"("proxy_type":"http","proxy_host":"2001:db8::7","proxy_port":"1080"}})");
  EXPECT_EQ(adsPowerProxyType("https"), "https");
  EXPECT_EQ(adsPowerProxyType("SOCKS5"), "socks5");
  EXPECT_EQ(adsPowerProxyType("socks4"), "http");
  EXPECT_EQ(adsPowerProxyType(""), "http");
}

TEST(Tools, NormalisedIdsAndDisplayNames) {
  EXPECT_EQ(normalizeTool("  AdsPower\t"), "adspower");
  EXPECT_EQ(displayName(normalizeTool(" Dolphin ")), "Dolphin Anty");
  EXPECT_EQ(displayName("gologin"), "GoLogin");
  EXPECT_EQ(displayName("adspower"), "AdsPower");
  // An id without a display name of its own comes back unchanged.
  EXPECT_EQ(displayName("octo"), "octo");
}

TEST(PushDeadline, SixSecondsPerProxyPlusTwelveCappedAtNinety) {
  EXPECT_EQ(pushDeadline(1), std::chrono::seconds(18));
  EXPECT_EQ(pushDeadline(3), std::chrono::seconds(30));
  // Thirteen proxies reach the cap exactly, 13 * 6 + 12 = 90; twenty would need 132 seconds and
  // are held at 90.
  EXPECT_EQ(pushDeadline(13), std::chrono::seconds(90));
  EXPECT_EQ(pushDeadline(20), std::chrono::seconds(90));
  EXPECT_EQ(pushDeadline(200), std::chrono::seconds(90));
}

TEST(CreateReply, OutcomesOfTheProfileCreationAnswer) {
  struct Case {
    long status;
    std::string body;
    bool truncated;
    const char* error;  // nullptr: success
  };
  // The "code" member decides. Zero is success whatever the HTTP status; another number fails with
  // the trimmed "msg", or with "code N" when the message is missing, empty or not a string. A body
  // that is not an object with a numeric code, or was cut short, is reported with its HTTP status
  // instead.
  const Case cases[] = {
      {200, R"({"code":0,"msg":"Success","data":{"id":"j1"}})", false, nullptr},
      {500, R"({"code":0})", false, nullptr},  // the HTTP status is not examined
      {200, R"({"code":-1,"msg":"  group not found \n"})", false, "group not found"},
      {200, R"({"code":9112})", false, "code 9112"},
      {200, R"({"code":7,"msg":""})", false, "code 7"},
      {200, R"({"code":7,"msg":42})", false, "code 7"},
      {200, "<html>busy</html>", false, "bad response (200)"},
      {502, "", false, "bad response (502)"},
      {200, "{}", false, "bad response (200)"},  // no code: nothing says it was created
      {200, "null", false, "bad response (200)"},
      {200, R"({"code":"0"})", false, "bad response (200)"},
      {200, R"([{"code":0}])", false, "bad response (200)"},
      {200, R"({"code":0})", true, "bad response (200)"},  // cut at the size limit
  };
  for (const Case& c : cases) {
    const Status s = createReplyStatus(c.status, c.body, c.truncated);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.body << ": " << s.error().message();
    } else {
      // Asserts rather than expects, because the next line reads the error, which a successful
      // status does not have.
      ASSERT_FALSE(s.ok()) << c.body;
      EXPECT_EQ(s.error().message(), c.error) << c.body;
    }
  }
}

// Stricter than the creation reply: here the HTTP status counts too, so 201 with code 0 is refused
// although createReplyStatus accepts even 500 with code 0.
TEST(StatusReply, OnlyTwoHundredWithCodeZero) {
  EXPECT_TRUE(statusReplyOk(200, R"({"code":0,"msg":"success"})", false));
  EXPECT_FALSE(statusReplyOk(200, R"({"code":0})", true));
  EXPECT_FALSE(statusReplyOk(201, R"({"code":0})", false));
  EXPECT_FALSE(statusReplyOk(200, R"({"code":1})", false));
  EXPECT_FALSE(statusReplyOk(200, R"({})", false));
  EXPECT_FALSE(statusReplyOk(200, "ok", false));
}

TEST(ResultJson, MembersInOrderWithTheirNames) {
  // The initialiser is positional, so the values depend on the declaration order of the members: 3
  // pushed, 0 copied, 3 in total.
  AntidetectResult r{"adspower", true, 3, 0, 3, "api", "created 3 AdsPower profile(s) of 3 working"};
  EXPECT_EQ(jsonCompact(toJson(r)),
            R"({"tool":"adspower","ok":true,"pushed":3,"copied":0,"total":3,"mode":"api",)"
            R"("message":"created 3 AdsPower profile(s) of 3 working"})");
  AntidetectStatus s{"dolphin", "Dolphin Anty", true, false, "running"};
  EXPECT_EQ(
      jsonCompact(toJson(s)),
      R"({"tool":"dolphin","name":"Dolphin Anty","reachable":true,"canPush":false,"detail":"running"})");
}

}  // namespace
}  // namespace qrl::antidetect

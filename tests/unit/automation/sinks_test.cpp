#include "automation/sinks.h"

#include <gtest/gtest.h>

#include "automation/destination.h"
#include "automation/ftp_push.h"
#include "support/fixtures.h"

namespace qrl::automation {
namespace {

net::Resolver table(std::map<std::string, std::vector<std::string>> names) {
  return [names = std::move(names)](std::string_view host) {
    std::vector<net::IpAddress> out;
    if (auto it = names.find(std::string(host)); it != names.end()) {
      for (const auto& a : it->second)
        out.push_back(*net::IpAddress::parse(a));
    }
    return out;
  };
}

TEST(WebhookRedaction, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  for (const Case& c : {
           Case{"https://hooks.example.com/services/T000/B000/XXXXSECRET",
                "https://hooks.example.com/\xe2\x80\xa6"},
           Case{"https://user:token@hooks.example.com:8443/x?key=abc",
                "https://hooks.example.com:8443/\xe2\x80\xa6"},
           Case{"http://example.org?token=1", "http://example.org/\xe2\x80\xa6"},
           Case{"https://example.org", "https://example.org"},
       }) {
    EXPECT_EQ(redactURL(c.url), c.want) << c.url;
  }
}

TEST(FtpHost, PortIsAddedAndIPv6Bracketed) {
  EXPECT_EQ(ftpHostWithPort("ftp.example.net"), "ftp.example.net:21");
  EXPECT_EQ(ftpHostWithPort("ftp.example.net:2121"), "ftp.example.net:2121");
  EXPECT_EQ(ftpHostWithPort("::1"), "[::1]:21");
  EXPECT_EQ(ftpHostWithPort("[2001:db8::1]"), "[2001:db8::1]:21");
  EXPECT_EQ(ftpHostWithPort("[2001:db8::1]:990"), "[2001:db8::1]:990");
}

TEST(FtpHost, PublicAddressRuleWithTheFtpTexts) {
  const net::Resolver resolver =
      table({{"inside.example", {"203.0.113.4", "10.0.0.5"}}, {"outside.example", {"203.0.113.4"}}});
  struct Case {
    const char* hostPort;
    const char* error;  // empty: allowed
  };
  for (const Case& c : {
           Case{"[::1]:21", "refusing private/loopback ftp host ::1"},
           Case{"192.168.1.10:21", "refusing private/loopback ftp host 192.168.1.10"},
           Case{"LocalHost:21", "refusing loopback ftp host LocalHost"},
           Case{"box.localhost:2121", "refusing loopback ftp host box.localhost"},
           Case{"inside.example:21",
                "refusing ftp host inside.example (resolves to private/loopback 10.0.0.5)"},
           Case{"outside.example:21", ""},
           Case{"unknown.example:21", ""},
           Case{":21", "missing ftp host"},
       }) {
    const Status st = validateFTPHost(c.hostPort, resolver);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.hostPort << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.hostPort;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(FtpPaths, ParentAndMkdirLevels) {
  EXPECT_EQ(remoteParent("/remote/path/proxies.txt"), "/remote/path");
  EXPECT_EQ(remoteParent("proxies.txt"), ".");
  EXPECT_EQ(remoteParent("/proxies.txt"), "/");
  EXPECT_EQ(remoteParent("a//b/./c/"), "a/b");
  EXPECT_EQ(mkdirLevels("/remote/path"), (std::vector<std::string>{"/remote", "/remote/path"}));
  EXPECT_EQ(mkdirLevels("a/b"), (std::vector<std::string>{"a", "a/b"}));
}

TEST(FtpPush, RefusalsComeBeforeAnyConnection) {
  AutomationSettings s;
  EXPECT_EQ(ftpPush(Context::background(), "x", s).error().message(), "no ftp host set");
  s.FtpHost = "  LOCALHOST ";
  EXPECT_EQ(ftpPush(Context::background(), "x", s).error().message(), "refusing loopback ftp host LOCALHOST");
  s.FtpHost = "ftp.example.net";
  FtpOptions options;
  options.resolver = table({{"ftp.example.net", {"203.0.113.9"}}});
  EXPECT_EQ(ftpPush(Context::background(), "x", s, options).error().message(), "no ftp path set");
  s.FtpPath = "/out/list.txt";
  s.FtpUser = "me\r\nDELE /important";
  EXPECT_EQ(ftpPush(Context::background(), "x", s, options).error().message(),
            "ftp user must not contain CR, LF or NUL characters");
}

TEST(ExportFile, CreatesFoldersAndOverwrites) {
  testing::TempHome home;
  AutomationSettings s;
  EXPECT_EQ(autoExportFile("x", s).error().message(), "no export path set");
  s.ExportPath = (home.root() / "new" / "deeper" / "working.txt").string();
  ASSERT_TRUE(autoExportFile("1.2.3.4:80\n5.6.7.8:3128", s));
  ASSERT_TRUE(autoExportFile("9.9.9.9:8080", s));
  EXPECT_EQ(testing::readFile(s.ExportPath), "9.9.9.9:8080");
  s.ExportPath = "relative/working.txt";
  EXPECT_FALSE(autoExportFile("x", s));
}

TEST(Webhook, RefusalsComeBeforeAnyRequest) {
  AutomationSettings s;
  EXPECT_EQ(webhookPush(Context::background(), "x", s).error().message(), "no webhook url set");
  WebhookOptions options;
  options.resolver = table({{"hooks.example", {"10.0.0.5"}}});
  s.WebhookURL = "hooks.example/T/SECRET";
  EXPECT_EQ(webhookPush(Context::background(), "x", s, options).error().message(),
            "refusing host hooks.example (resolves to private/loopback 10.0.0.5)");
  s.WebhookURL = "http://127.0.0.1:9/x";
  EXPECT_EQ(webhookPush(Context::background(), "x", s, options).error().message(),
            "refusing private/loopback host 127.0.0.1");
}

}  // namespace
}  // namespace qrl::automation

// What the shells share: the links they hand to the system and the page's token-carrying links.
#include <gtest/gtest.h>

#include "shell/common/open_url.h"
#include "shell/common/page_assets.h"

namespace qrl::shell {
namespace {

TEST(OpenURL, OnlyWebPagesAndMail) {
  const struct {
    const char* url;
    bool open;
  } cases[] = {
      {"https://quorrel.app/guide.html", true},
      {"HTTP://example.com/", true},
      {"mailto:support@quorrel.app?subject=Quorrel%20bug", true},
      {"https://", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"smb://host/share", false},
      {"quorrel://app/index.html", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--arg", false},
      {" https://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOpenableURL(c.url), c.open) << c.url;
  }
}

TEST(OpenURL, GuideLinkOpensTheInstalledGuideAndNoOtherFile) {
  const std::optional<std::string> local = "file:///usr/share/quorrel/guide/guide.html";
  const std::optional<std::string> none;
  const struct {
    const char* url;
    const std::optional<std::string>& localGuide;
    const char* opened;  // "" opens nothing
  } cases[] = {
      {"https://quorrel.app/guide.html", local, "file:///usr/share/quorrel/guide/guide.html"},
      {"https://quorrel.app/guide.html", none, "https://quorrel.app/guide.html"},
      {"file:///usr/share/quorrel/guide/guide.html", local, "file:///usr/share/quorrel/guide/guide.html"},
      // Without an installed guide not even its path may be opened.
      {"file:///usr/share/quorrel/guide/guide.html", none, ""},
      {"file:///usr/share/quorrel/guide/live-scan.png", local, ""},
      {"file:///usr/share/quorrel/guide/guide.html/../../../../etc/passwd", local, ""},
      {"file:///usr/share/quorrel/guide/guide.html?x", local, ""},
      {"FILE:///usr/share/quorrel/guide/guide.html", local, ""},
      {"file:///etc/passwd", local, ""},
      // Only the exact address the page's link names is redirected; other pages of the site stay web pages.
      {"https://quorrel.app/guide.html#endpoint", local, "https://quorrel.app/guide.html#endpoint"},
      {"https://quorrel.app/guide.htm", local, "https://quorrel.app/guide.htm"},
      {"mailto:support@quorrel.app", local, "mailto:support@quorrel.app"},
      {"javascript:alert(1)", local, ""},
      {"quorrel://app/index.html", local, ""},
      {"", local, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopLinkTarget(c.url, c.localGuide), c.opened)
        << c.url << (c.localGuide ? " with" : " without") << " an installed guide";
  }
}

TEST(OpenURL, InstalledGuideLiesBesideTheExecutable) {
  EXPECT_EQ(installedGuidePath("/usr/bin/quorrel", "../share"), "/usr/share/quorrel/guide/guide.html");
  EXPECT_EQ(installedGuidePath("/opt/q/bin/quorrel", "../share"), "/opt/q/share/quorrel/guide/guide.html");
  EXPECT_EQ(installedGuidePath("/tmp/root/usr/bin/quorrel", "../share"),
            "/tmp/root/usr/share/quorrel/guide/guide.html");
  EXPECT_EQ(installedGuidePath("/usr/bin/quorrel", "../../data"), "/data/quorrel/guide/guide.html");
}

TEST(OpenURL, FileURLEncodesEveryByteThatCouldEndOrBendThePath) {
  const struct {
    const char* path;
    std::optional<std::string> url;
  } cases[] = {
      {"/usr/share/quorrel/guide/guide.html", "file:///usr/share/quorrel/guide/guide.html"},
      {"/opt/my apps/q%/guide.html", "file:///opt/my%20apps/q%25/guide.html"},
      {"/opt/a#b?c/guide.html", "file:///opt/a%23b%3Fc/guide.html"},
      {"/opt/\xc3\xa9/g\n.html", "file:///opt/%C3%A9/g%0A.html"},
      {"share/quorrel/guide/guide.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileURL(c.path), c.url) << c.path;
  }
}

TEST(PageAssets, TokenJoinsEveryAssetLink) {
  const std::string html = R"(<link rel="stylesheet" href="assets/app.css"><a href="https://x/">x</a>)"
                           R"(<script src="assets/app.js?v=2"></script><p>assets/app.js</p>)";
  EXPECT_EQ(withTokenInAssetLinks(html, "t0k"),
            R"(<link rel="stylesheet" href="assets/app.css?token=t0k"><a href="https://x/">x</a>)"
            R"(<script src="assets/app.js?v=2&token=t0k"></script><p>assets/app.js</p>)");
  // An unterminated attribute at the end is left as it is.
  EXPECT_EQ(withTokenInAssetLinks(R"(<a href="assets/x)", "t"), R"(<a href="assets/x)");
}

TEST(PageAssets, ServedPageLinksItsBundle) {
  const auto page = findPageAsset("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->bytes.find(R"(src="assets/app.js")"), std::string_view::npos);
  EXPECT_NE(page->bytes.find("Content-Security-Policy"), std::string_view::npos);
  for (const char* path : {"/assets/app.js", "/assets/app.css"}) {
    const auto asset = findPageAsset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_GT(asset->bytes.size(), 1000u) << path;
  }
  EXPECT_FALSE(findPageAsset("/assets/bridge.js").has_value());
}

}  // namespace
}  // namespace qrl::shell

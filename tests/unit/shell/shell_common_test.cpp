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

// The page and its assets, served from memory by every shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrl::shell {

struct PageAsset {
  std::string_view bytes;
  std::string_view mimeType;
};

// "/" is the page itself; other paths name files of the page folder ("/assets/app.js").
std::optional<PageAsset> findPageAsset(std::string_view path);

// The page with `?token=<token>` appended to every link into its assets folder (attribute values that
// start with "assets/"), so that the page's own requests carry the token and no cookie is needed.
std::string withTokenInAssetLinks(std::string_view html, std::string_view token);

}  // namespace qrl::shell

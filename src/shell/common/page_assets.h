// The page and its assets, served from memory by every shell.
#pragma once

#include <optional>
#include <string_view>

namespace qrl::shell {

struct PageAsset {
  std::string_view bytes;
  std::string_view mimeType;
};

// "/" is the page itself; other paths name files of the page folder ("/assets/app.js").
std::optional<PageAsset> findPageAsset(std::string_view path);

}  // namespace qrl::shell

// Which links the shells hand to the system: web pages and new e-mails, nothing that could start a
// program or open a local file, save the user guide an installed copy carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qrl::shell {

bool isOpenableURL(std::string_view url);

// The address the page's "User guide" link names (web/index.html, #guide-link).
inline constexpr std::string_view kGuideWebURL = "https://quorrel.app/guide.html";

// Where the guide lies beside an installed executable: `binToData` is the installed data folder as seen
// from the installed bin folder ("../share" for a /usr prefix), so a copy unpacked or installed under
// any prefix finds its own guide.
std::filesystem::path installedGuidePath(const std::filesystem::path& executable,
                                         const std::filesystem::path& binToData);

// "file://" and the absolute path with every byte outside the unreserved set and "/" percent-encoded;
// none for a relative path.
std::optional<std::string> fileURL(const std::filesystem::path& path);

// What the desktop window hands to the system for a link the page opens, or "" to open nothing.
// `localGuide` is the installed guide's file URL when that file exists: the guide's web address then
// opens it instead, so the guide works offline. That one file URL is the only local address ever
// opened; every other link must pass isOpenableURL.
std::string desktopLinkTarget(std::string_view url, const std::optional<std::string>& localGuide);

}  // namespace qrl::shell

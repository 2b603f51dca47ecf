#include "shell/common/open_url.h"

#include <cctype>

namespace qrl::shell {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool isUnreservedOrSlash(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

bool isOpenableURL(std::string_view url) {
  // Control characters and spaces have no place in a link the page offers; refusing them keeps the
  // desktop's URI handler from seeing anything but one plain address.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (startsWithNoCase(url, scheme)) return url.size() > scheme.size();
  }
  return startsWithNoCase(url, "mailto:") && url.size() > 7;
}

std::filesystem::path installedGuidePath(const std::filesystem::path& executable,
                                         const std::filesystem::path& binToData) {
  return (executable.parent_path() / binToData / "quorrel" / "guide" / "guide.html").lexically_normal();
}

std::optional<std::string> fileURL(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : path.native()) {
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreservedOrSlash(byte)) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[byte >> 4]);
      url.push_back(kHex[byte & 0x0f]);
    }
  }
  return url;
}

std::string desktopLinkTarget(std::string_view url, const std::optional<std::string>& localGuide) {
  if (localGuide && (url == kGuideWebURL || url == *localGuide)) return *localGuide;
  return isOpenableURL(url) ? std::string(url) : std::string();
}

}  // namespace qrl::shell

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

}  // namespace qrl::shell

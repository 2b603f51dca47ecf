#include "shell/common/page_assets.h"

#include "shell/embedded.h"

namespace qrl::embedded {
extern const EmbeddedFile qrl_page_files_table[];
extern const std::size_t qrl_page_files_count;
}  // namespace qrl::embedded

namespace qrl::shell {
namespace {

std::string_view mimeFor(std::string_view path) {
  const auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::optional<PageAsset> findPageAsset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  if (path.front() == '/') path.remove_prefix(1);
  for (std::size_t i = 0; i < embedded::qrl_page_files_count; ++i) {
    const auto& file = embedded::qrl_page_files_table[i];
    if (path == file.path) return PageAsset{file.bytes(), mimeFor(path)};
  }
  return std::nullopt;
}

std::string withTokenInAssetLinks(std::string_view html, std::string_view token) {
  constexpr std::string_view kLink = "=\"assets/";
  std::string out;
  out.reserve(html.size() + 4 * (token.size() + 7));
  std::size_t from = 0;
  for (std::size_t at = html.find(kLink); at != std::string_view::npos; at = html.find(kLink, from)) {
    const std::size_t close = html.find('"', at + kLink.size());
    if (close == std::string_view::npos) break;
    const std::string_view link = html.substr(at, close - at);
    out.append(html.substr(from, close - from));
    out.append(link.find('?') == std::string_view::npos ? "?token=" : "&token=");
    out.append(token);
    from = close;
  }
  out.append(html.substr(from));
  return out;
}

}  // namespace qrl::shell

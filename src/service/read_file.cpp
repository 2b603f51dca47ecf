#include "service/read_file.h"

#include <fstream>
#include <sstream>

namespace qrl::service {

Expected<std::optional<std::string>> readFileIfPresent(const std::filesystem::path& path,
                                                       std::uintmax_t maxBytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  if (ec) return Error("read " + path.string() + ": " + ec.message());
  if (size > maxBytes) return Error("read " + path.string() + ": file too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("read " + path.string() + ": cannot open");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Error("read " + path.string() + ": read error");
  return std::optional<std::string>(bytes.str());
}

}  // namespace qrl::service

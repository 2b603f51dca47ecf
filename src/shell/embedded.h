// Files built into the executable (see cmake/Embed.cmake).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qrl::embedded {

struct EmbeddedFile {
  const char* path;  // relative to the folder the files were taken from
  const char* begin;
  const char* end;

  std::string_view bytes() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

}  // namespace qrl::embedded

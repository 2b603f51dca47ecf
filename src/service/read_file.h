// Reading one of the service's own files whole, with a size bound, telling "not there" from "unreadable".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace qrl::service {

// The file's bytes; none when it does not exist; an error ("read <path>: ...") when it cannot be read or
// is larger than `maxBytes`.
Expected<std::optional<std::string>> readFileIfPresent(const std::filesystem::path& path,
                                                       std::uintmax_t maxBytes);

}  // namespace qrl::service

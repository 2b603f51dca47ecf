// Protection of the user's secrets at rest: authenticated encryption with a random per-user key that
// lives outside the configuration folder, so a copy of that folder alone reveals no secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl::config {

// The protected form, standard Base64. An empty secret stays empty.
Expected<std::string> protectSecret(std::string_view plain);

// The plain secret, or none when `stored` is not a protected value made with this user's key.
std::optional<std::string> unprotectSecret(std::string_view stored);

}  // namespace qrl::config

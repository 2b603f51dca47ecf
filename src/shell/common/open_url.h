// Which links the shells hand to the system: web pages and new e-mails, nothing that could start a
// program or open a local file.
#pragma once

#include <string_view>

namespace qrl::shell {

bool isOpenableURL(std::string_view url);

}  // namespace qrl::shell

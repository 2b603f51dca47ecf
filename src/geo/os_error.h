// The text of a system error number in the form the program's messages use (internal to src/geo).
#pragma once

#include <string>
#include <system_error>

namespace qrl::geo::detail {

// "no such file or directory": lower case, as the messages it ends up in are.
inline std::string osErrorText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace qrl::geo::detail

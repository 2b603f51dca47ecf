// Reading the arguments of a bound method call, with the errors every method gives for them.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/json_doc.h"

namespace qrl::app {

// The text at position `i`: empty when absent or null, "<method>: argument N must be a text" when it is
// something else.
inline Expected<std::string> textArg(const Json& args, std::size_t i, const char* method) {
  if (i >= args.size() || args[i].is_null()) return std::string();
  if (!args[i].is_string()) return errorf("%s: argument %d must be a text", {method, i + 1});
  return args[i].get<std::string>();
}

}  // namespace qrl::app

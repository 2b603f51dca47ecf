// The message protocol shared by every transport between a page or script and the application:
//   call   {"id":N,"method":"Name","args":[...]}
//   reply  {"id":N,"result":...}  or  {"id":N,"error":"text"}
//   event  {"event":"name","payload":...}
// plus {"error":"text"} for a message that is not a call, {"clipboard":"text"} and {"openURL":"url"}.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_doc.h"

namespace qrl::app {

struct CallMessage {
  Json id;  // a number or a text, echoed in the reply
  std::string method;
  Json args;  // always an array
};

Expected<CallMessage> parseCall(std::string_view text);

// Each message is one line of compact JSON without the newline.
std::string replyMessage(const Json& id, const Expected<Json>& result);
std::string eventMessage(const std::string& name, const Json& payload);
std::string errorMessage(const std::string& text);
std::string clipboardMessage(const std::string& text);
std::string openURLMessage(const std::string& url);

}  // namespace qrl::app

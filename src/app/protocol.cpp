#include "app/protocol.h"

#include "base/untrusted_json.h"

namespace qrl::app {

Expected<CallMessage> parseCall(std::string_view text) {
  // A call line comes from a page or a script: parsed like any outside text, so a line of many keys
  // costs no more than its length, and only the parts the call uses become ordered values.
  // 64 MiB is the longest line the shells accept.
  auto doc = parseUntrustedJson(text, {.maxBytes = 64u << 20});
  if (!doc) return Error("malformed message: not JSON");
  if (!doc->is_object()) return Error("malformed message: not an object");
  CallMessage call;
  const auto id = doc->find("id");
  if (id == doc->end() || !(id->is_number() || id->is_string())) {
    return Error("malformed message: \"id\" must be a number or a string");
  }
  call.id = orderedFromSorted(*id);
  const auto method = doc->find("method");
  if (method == doc->end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    return Error("malformed message: \"method\" must be a non-empty string");
  }
  call.method = method->get<std::string>();
  const auto args = doc->find("args");
  if (args == doc->end() || args->is_null()) {
    call.args = Json::array();
  } else if (args->is_array()) {
    call.args = orderedFromSorted(*args);
  } else {
    return Error("malformed message: \"args\" must be an array");
  }
  return call;
}

std::string replyMessage(const Json& id, const Expected<Json>& result) {
  Json reply = Json::object();
  reply["id"] = id;
  if (result.ok()) {
    reply["result"] = result.value();
  } else {
    reply["error"] = result.error().message();
  }
  return jsonCompact(reply);
}

std::string eventMessage(const std::string& name, const Json& payload) {
  Json event = Json::object();
  event["event"] = name;
  event["payload"] = payload;
  return jsonCompact(event);
}

std::string errorMessage(const std::string& text) {
  return jsonCompact(Json{{"error", text}});
}

std::string clipboardMessage(const std::string& text) {
  return jsonCompact(Json{{"clipboard", text}});
}

std::string openURLMessage(const std::string& url) {
  return jsonCompact(Json{{"openURL", url}});
}

}  // namespace qrl::app

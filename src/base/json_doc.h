// The program's JSON conventions: how stored documents are written, and a tolerant reader that decodes
// known members into typed fields the way the stores need (unknown members ignored, a member of the
// wrong type reported while the others still decode).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qrl {

using Json = nlohmann::ordered_json;
// Objects with many members (the stores' address-keyed maps): members kept sorted by key, found in
// logarithmic time. `Json(value)` turns one of its values into the ordered form.
using SortedJson = nlohmann::json;

// Two-space indentation, members in insertion order, no trailing newline. Invalid UTF-8 is replaced by
// U+FFFD; "<", ">", "&", U+2028 and U+2029 are written as \u escapes so that a document is safe to
// embed in a page.
std::string jsonDocument(const Json& value);
// The same escaping on one line without spaces.
std::string jsonCompact(const Json& value);

// Parses a whole text; never throws.
Expected<Json> parseJson(std::string_view text);
Expected<SortedJson> parseSortedJson(std::string_view text);

// The document of one object from members already in key order, written as `jsonDocument` would
// write it, in time linear in its size (an ordered object would look every key up again).
std::string jsonDocumentOfMembers(const std::vector<std::pair<std::string, Json>>& members);

// An object of members whose keys are already unique, in the order given, built in time linear in
// their number (setting members one by one on an ordered object looks every key up again).
Json jsonObjectOfUniqueMembers(std::vector<std::pair<std::string, Json>> members);

// Decodes members of one JSON object into fields. Each `read` leaves its field untouched when the member
// is missing or null, and marks the reader as failed when the member has the wrong type (the field then
// also stays untouched).
class JsonFieldReader {
 public:
  explicit JsonFieldReader(const Json& object);

  bool isObject() const { return object_ != nullptr; }
  bool failed() const { return failed_; }
  void markFailed(std::string_view key) { fail(key); }
  // Which member failed first, as "cannot decode member \"key\"" (empty while nothing failed).
  const std::string& failure() const { return failure_; }

  // The member with exactly this key, else the first whose key matches ignoring ASCII case.
  const Json* find(std::string_view key) const;

  void read(std::string_view key, std::int64_t& field);
  void read(std::string_view key, int& field);
  void read(std::string_view key, double& field);
  void read(std::string_view key, bool& field);
  void read(std::string_view key, std::string& field);
  // null clears the list; an element of the wrong type becomes "" and fails the reader.
  void read(std::string_view key, std::vector<std::string>& field);

 private:
  void fail(std::string_view key);

  const Json* object_ = nullptr;
  bool failed_ = false;
  std::string failure_;
};

// Decodes a JSON value into an integer as the stores expect: integral numbers within range only.
bool jsonToInt64(const Json& value, std::int64_t& out);

}  // namespace qrl

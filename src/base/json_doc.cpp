/*
 * Writes and parses JSON through nlohmann and decodes object members into typed fields. Output
 * passes through escapeForPages after serialisation, and parse failures come back as Error values
 * instead of exceptions. JsonFieldReader looks each key up with find, skips missing or null
 * members, and remembers the first failure while later reads go on, so callers check failed once
 * after their reads.
 */
#include "base/json_doc.h"

#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace qrl {
namespace {

// nlohmann writes "<", ">" and "&" as they are; escape them afterwards. They can only occur inside
// strings in serialised JSON, so a plain replacement is exact.
std::string escapeForPages(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // UTF-8 encodes U+2028 as E2 80 A8 and U+2029 as E2 80 A9. Two bytes are skipped here and
      // the loop's own step takes the third.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string jsonDocument(const Json& value) {
  // The false keeps non-ASCII text as raw UTF-8, which is the form in which escapeForPages looks
  // for U+2028 and U+2029.
  return escapeForPages(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string jsonCompact(const Json& value) {
  return escapeForPages(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Expected<Json> parseJson(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // the document is used.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("invalid character in JSON document");
  return doc;
}

Expected<SortedJson> parseSortedJson(std::string_view text) {
  SortedJson doc = SortedJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("invalid character in JSON document");
  return doc;
}

std::string jsonDocumentOfMembers(const std::vector<std::pair<std::string, Json>>& members) {
  if (members.empty()) return "{}";
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    // Serialising the key as a JSON string adds its quotes and escapes. A member "a" holding {"c":
    // 2} has "c" indented by two spaces in its own document and by four here.
    out += jsonCompact(Json(members[i].first));
    out += ": ";
    // Serialised JSON has no raw line breaks inside strings, so indenting every line is exact.
    const std::string value = jsonDocument(members[i].second);
    for (const char c : value) {
      out.push_back(c);
      if (c == '\n') out += "  ";
    }
  }
  out += "\n}";
  return out;
}

// Keys are not compared, so a repeated key would be stored, and written out, twice.
Json jsonObjectOfUniqueMembers(std::vector<std::pair<std::string, Json>> members) {
  Json out = Json::object();
  // The ordered object is a vector of members underneath: appending to it skips the look-up.
  auto& stored = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
  stored.reserve(members.size());
  for (auto& [key, value] : members)
    stored.emplace_back(std::move(key), std::move(value));
  return out;
}

// nlohmann counts unsigned values as integers too, and its parser stores non-negative literals as
// unsigned: -5 takes the first branch and 5 the second. 9223372036854775808 is one above the
// maximum and is refused, as is the floating-point 1.0. On false, `out` is unchanged, which the
// integer `read` relies on.
bool jsonToInt64(const Json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

void JsonFieldReader::fail(std::string_view key) {
  if (!failed_) failure_ = "cannot decode member " + quote(key);
  failed_ = true;
}

// Only a pointer is kept, so the object must outlive the reader. For a value that is not an
// object, find returns null and reads do nothing without marking a failure; isObject tells the two
// cases apart.
JsonFieldReader::JsonFieldReader(const Json& object) {
  if (object.is_object()) object_ = &object;
}

// The scan goes on after a case-insensitive match because an exact one may follow: for "name", the
// members "Name", "NAME", "name" give the last, and without it "Name".
const Json* JsonFieldReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (it.key() == key) return &it.value();
    if (folded == nullptr && equalsIgnoreCaseAscii(it.key(), key)) folded = &it.value();
  }
  return folded;
}

void JsonFieldReader::read(std::string_view key, std::int64_t& field) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!jsonToInt64(*v, field)) fail(key);
}

void JsonFieldReader::read(std::string_view key, int& field) {
  std::int64_t wide = field;
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  // Decoding into 64 bits first allows the range check: with a 32-bit int, 3000000000 decodes but
  // fails here instead of being cut down.
  if (!jsonToInt64(*v, wide) || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max()) {
    fail(key);
    return;
  }
  field = static_cast<int>(wide);
}

void JsonFieldReader::read(std::string_view key, double& field) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  // Integers are numbers too, so 3 is read as 3.0.
  if (!v->is_number()) {
    fail(key);
    return;
  }
  field = v->get<double>();
}

void JsonFieldReader::read(std::string_view key, bool& field) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) {
    fail(key);
    return;
  }
  field = v->get<bool>();
}

void JsonFieldReader::read(std::string_view key, std::string& field) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    fail(key);
    return;
  }
  field = v->get<std::string>();
}

void JsonFieldReader::read(std::string_view key, std::vector<std::string>& field) {
  const Json* v = find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    field.clear();
    return;
  }
  if (!v->is_array()) {
    fail(key);
    return;
  }
  // Built aside and then moved in, so the old elements are replaced, not extended. ["a", 1, null]
  // gives "a", "", "" and fails because of the 1; a null element alone is no failure.
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      if (!item.is_null()) fail(key);
      out.emplace_back();
    }
  }
  field = std::move(out);
}

}  // namespace qrl

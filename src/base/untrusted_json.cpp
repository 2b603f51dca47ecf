#include "base/untrusted_json.h"

#include <new>
#include <utility>

#include "base/format.h"

namespace qrl {
namespace {

// Builds the value as nlohmann's own DOM builder does, refusing to open a container past the depth
// limit. Returning false from an event ends the parse at once.
class BoundedBuilder {
 public:
  using number_integer_t = SortedJson::number_integer_t;
  using number_unsigned_t = SortedJson::number_unsigned_t;
  using number_float_t = SortedJson::number_float_t;
  using string_t = SortedJson::string_t;
  using binary_t = SortedJson::binary_t;

  BoundedBuilder(SortedJson& result, std::size_t maxDepth) : dom_(result, false), maxDepth_(maxDepth) {}

  bool tooDeep() const { return tooDeep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  bool open() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<SortedJson> dom_;
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

Expected<SortedJson> parseUntrustedJson(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return errorf("JSON document exceeds %d bytes", {static_cast<std::int64_t>(limits.maxBytes)});
  }
  try {
    SortedJson result;
    BoundedBuilder builder(result, limits.maxDepth);
    const bool ok =
        SortedJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (builder.tooDeep()) return Error("exceeded max depth");
    if (!ok) return Error("invalid character in JSON document");
    return result;
  } catch (const std::bad_alloc&) {
    return Error("JSON document too large to decode");
  } catch (const std::exception&) {
    return Error("invalid character in JSON document");
  }
}

Json orderedFromSorted(const SortedJson& value) {
  switch (value.type()) {
    case SortedJson::value_t::object: {
      std::vector<std::pair<std::string, Json>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it)
        members.emplace_back(it.key(), orderedFromSorted(it.value()));
      return jsonObjectOfUniqueMembers(std::move(members));
    }
    case SortedJson::value_t::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(value.size());
      for (const SortedJson& item : value)
        items.push_back(orderedFromSorted(item));
      return out;
    }
    case SortedJson::value_t::string:
      return value.get_ref<const std::string&>();
    case SortedJson::value_t::boolean:
      return value.get<bool>();
    case SortedJson::value_t::number_integer:
      return value.get<SortedJson::number_integer_t>();
    case SortedJson::value_t::number_unsigned:
      return value.get<SortedJson::number_unsigned_t>();
    case SortedJson::value_t::number_float:
      return value.get<SortedJson::number_float_t>();
    case SortedJson::value_t::null:
    case SortedJson::value_t::binary:
    case SortedJson::value_t::discarded:
      return nullptr;
  }
  return nullptr;
}

}  // namespace qrl

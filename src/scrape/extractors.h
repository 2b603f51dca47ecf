// The rule-driven extractors behind ParseSource: each turns a fetched body into proxy records using the
// source's rule, applying the same host, port and protocol checks as the free-text extractor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_doc.h"
#include "catalog/artifact.h"
#include "scrape/proxy.h"

namespace qrl::scrape {

// Every non-overlapping match of the source's RE2 pattern, left to right; the groups named "host",
// "port" and "protocol" give the fields.
Expected<std::vector<Proxy>> parseRegex(std::string_view body, const catalog::Source& source);

// One record per element of the list that the rule's dotted "list" path reaches in the JSON body.
Expected<std::vector<Proxy>> parseJSON(std::string_view body, const catalog::Source& source);

// One record per row element that the rule's "row" selector picks in the HTML body, or every host:port
// in each row's text when the rule leaves the host or port selector empty.
Expected<std::vector<Proxy>> parseCSS(std::string_view body, const catalog::Source& source);

// Follows a dotted key path through nested objects; an empty path is the value itself. nullptr when a
// segment is missing or meets something other than an object (lists are never indexed).
const Json* digPath(const Json& value, std::string_view path);
const SortedJson* digPath(const SortedJson& value, std::string_view path);

// The text that a JSON value stands for in a record field: nullptr and null give "", numbers their
// plain decimal form as double-precision values, and objects and lists a marker that no host, port or
// protocol check accepts.
std::string asString(const Json* value);
std::string asString(const SortedJson* value);

}  // namespace qrl::scrape

// The catalogue as the service publishes it: the document the program's loader reads.
#pragma once

#include <string>

#include "base/json_doc.h"
#include "catalog/artifact.h"

namespace qrl::service {

inline constexpr std::int64_t kPublishedSchemaVersion = 1;

// The whole document, every key the loader knows, members in the catalogue's order. A source's rule is
// written as the JSON value its raw text holds; a rule whose text is not JSON is left out, which the
// program reads as a missing rule.
Json catalogueJson(const catalog::Artifact& artifact);
std::string catalogueDocument(const catalog::Artifact& artifact);

}  // namespace qrl::service

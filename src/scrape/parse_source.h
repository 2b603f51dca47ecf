// Turning a fetched source body into proxy records, by the source's parser kind.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/artifact.h"
#include "scrape/proxy.h"

namespace qrl::scrape {

// Records in the order the extractor finds them, each stamped with the source's ID and without
// credentials; not de-duplicated. An empty list is a success. Fails for the "llm" kind, for a kind it
// does not know (compared exactly) and when the source's rule or body cannot be read; never partially.
Expected<std::vector<Proxy>> ParseSource(std::string_view body, const catalog::Source& source);

}  // namespace qrl::scrape

// Which tested proxies the user takes out of the application: the conditions the export and copy
// panels set.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_doc.h"
#include "prober/result.h"

namespace qrl::exporting {

// A field at its zero value sets no condition.
struct ExportFilter {
  bool OnlyWorking = false;
  std::string Protocol;
  std::string Country;
  std::string Anonymity;
  std::int64_t MaxLatency = 0;
  std::string Hosting;
  bool CleanOnly = false;
  std::int64_t MaxFraud = 0;

  bool match(const prober::Result& result) const;
};

// The page's form; false on a member of the wrong type. null is the empty filter.
bool exportFilterFromJson(const Json& value, ExportFilter& out);

// The result's protocol, else the one its record was listed with.
const std::string& effectiveProtocol(const prober::Result& result);

}  // namespace qrl::exporting

// Small helpers for the source extractor tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalog/artifact.h"
#include "scrape/proxy.h"

namespace qrl::scrape::testutil {

// The default id 7 matches the default in keys() and the "source 7" in the expected error
// messages, so these have to change together.
inline catalog::Source source(std::string kind, std::string rule, std::string hint = "",
                              std::int64_t id = 7) {
  catalog::Source s;
  s.ID = id;
  s.URL = "https://lists.example/proxies";
  s.ParserKind = std::move(kind);
  s.ParserRule = std::move(rule);
  s.TypeHint = std::move(hint);
  s.Status = "active";
  return s;
}

// protocol|addr of every record, after checking the fields every extractor must fill the same way.
inline std::vector<std::string> keys(const Expected<std::vector<Proxy>>& got, std::int64_t id = 7) {
  std::vector<std::string> out;
  if (!got.ok()) {
    // The failure is recorded here because the empty result alone would satisfy a test that
    // expects no records.
    ADD_FAILURE() << "unexpected error: " << got.error().message();
    return out;
  }
  // Order and duplicates are kept, so callers can check both.
  for (const Proxy& p : *got) {
    EXPECT_EQ(p.SourceID, id) << p.Key();
    EXPECT_FALSE(p.HasAuth || !p.User.empty() || !p.Pass.empty()) << p.Key();
    out.push_back(p.Key());
  }
  return out;
}

// An unexpected success is recorded as a failure and gives empty text, so the caller can go on
// comparing.
inline std::string errorText(const Expected<std::vector<Proxy>>& got) {
  if (got.ok()) {
    ADD_FAILURE() << "expected an error, got " << got->size() << " records";
    return {};
  }
  return got.error().message();
}

using Keys = std::vector<std::string>;

}  // namespace qrl::scrape::testutil

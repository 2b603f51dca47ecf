/*
 * Routes a fetched body to one extractor by exact comparison of the source's parser kind, and
 * returns that extractor's records or error unchanged.
 */
#include "scrape/parse_source.h"

#include "base/format.h"
#include "scrape/extractors.h"
#include "scrape/raw_list.h"

namespace qrl::scrape {

Expected<std::vector<Proxy>> ParseSource(std::string_view body, const catalog::Source& source) {
  const std::string_view kind = source.ParserKind;
  // extractHostPort copies the hint unchecked into records whose match names no scheme, so
  // knownProtocol must first blank unrecognised hints.
  if (kind == "raw_txt") return extractHostPort(body, knownProtocol(source.TypeHint), source.ID);
  if (kind == "regex") return parseRegex(body, source);
  if (kind == "json") return parseJSON(body, source);
  if (kind == "css") return parseCSS(body, source);
  if (kind == "llm") {
    return errorf("source %d: parser_kind=llm must be pre-resolved to a deterministic kind in the export",
                  {source.ID});
  }
  return errorf("source %d: unknown parser_kind %q", {source.ID, kind});
}

}  // namespace qrl::scrape

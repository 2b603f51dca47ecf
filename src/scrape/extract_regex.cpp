#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "scrape/extract_common.h"
#include "scrape/extractors.h"

namespace qrl::scrape {
namespace {

// Patterns are UTF-8 like the JSON they come from, and bodies are matched as UTF-8 too, so that "."
// and classes such as [^<] step over whole characters the way the pattern's author meant.
RE2::Options patternOptions() {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingUTF8);
  opt.set_log_errors(false);
  return opt;
}

// The capture index of a named group, or -1. When several groups share the name the last one counts,
// even if it did not take part in the match; NamedCapturingGroups() would give the first.
int groupIndex(const RE2& re, std::string_view name) {
  int index = -1;
  for (const auto& [i, groupName] : re.CapturingGroupNames()) {
    if (groupName == name) index = std::max(index, i);
  }
  return index;
}

std::string_view view(const re2::StringPiece& piece) {
  return {piece.data(), piece.size()};
}

}  // namespace

Expected<std::vector<Proxy>> parseRegex(std::string_view body, const catalog::Source& source) {
  return detail::guarded(source.ID, [&]() -> Expected<std::vector<Proxy>> {
    Expected<std::string> pattern = catalog::RegexRule(source);
    if (!pattern) return errorf("source %d regex rule: %w", {source.ID, pattern.error()});
    const RE2 re(*pattern, patternOptions());
    if (!re.ok())
      return errorf("source %d compile regex (must be RE2-safe): %w", {source.ID, Error(re.error())});

    const int hostGroup = groupIndex(re, "host");
    const int portGroup = groupIndex(re, "port");
    const int protocolGroup = groupIndex(re, "protocol");
    // Only the groups up to the last one used are extracted; a pattern may have thousands.
    const int groups = std::max({hostGroup, portGroup, protocolGroup, 0}) + 1;
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups));
    const auto group = [&](int index) -> std::string_view {
      return index < 0 ? std::string_view() : view(found[static_cast<std::size_t>(index)]);
    };

    // RE2 lets nothing but \C match a byte that is not UTF-8, so one stray Latin-1 byte would break
    // every ".*" across it. Such bytes are read as U+FFFD instead, which "." and [^<] match; they can
    // never be part of a valid host or port, so no record changes.
    std::string repaired;
    if (!detail::isValidUtf8(body)) {
      repaired = utf8::sanitize(body);
      body = repaired;
    }
    const re2::StringPiece text(body.data(), body.size());
    const std::string hint = knownProtocol(source.TypeHint);
    std::vector<Proxy> out;
    // Each search gets the whole body with a start offset so that "^", "\b" and look-behind-like
    // classes still see the text before the offset. An empty match directly after the previous match is
    // not reported, and after an empty match the search moves on by one character, so every position
    // is tried once and the walk always ends.
    std::size_t pos = 0;
    std::optional<std::size_t> prevEnd;
    while (pos <= body.size()) {
      if (!re.Match(text, pos, body.size(), RE2::UNANCHORED, found.data(), groups)) break;
      const auto start = static_cast<std::size_t>(found[0].data() - body.data());
      const std::size_t end = start + found[0].size();
      bool accept = true;
      if (end == pos) {
        if (prevEnd && start == *prevEnd) accept = false;
        pos += pos < body.size() ? utf8::decode(body, pos).size : 1;
      } else {
        pos = end;
      }
      prevEnd = end;
      if (!accept) continue;

      const std::string_view host = group(hostGroup);
      const std::optional<std::int64_t> port = parsePort(group(portGroup));
      if (!port || !validHost(host)) continue;
      std::string protocol = knownProtocol(group(protocolGroup));
      if (protocol.empty()) protocol = hint;
      out.push_back(Proxy{
          .Host = std::string(host), .Port = *port, .Protocol = std::move(protocol), .SourceID = source.ID});
    }
    return out;
  });
}

}  // namespace qrl::scrape

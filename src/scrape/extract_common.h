// Helpers shared by the rule-driven extractors.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/utf8.h"
#include "scrape/proxy.h"

namespace qrl::scrape::detail {

// The body's own protocol when it is one of the four names exactly, else the source's hint when that
// is, else none. The hint is not lower-cased: a catalogue that writes "SOCKS5" gave no usable hint.
inline std::string chooseProtocol(std::string_view fromBody, std::string_view typeHint) {
  std::string protocol = knownProtocol(fromBody);
  if (protocol.empty()) protocol = knownProtocol(typeHint);
  return protocol;
}

inline bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.rune == utf8::kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

// Runs one extraction so that nothing is thrown past it: a body large enough to exhaust memory while
// its records are built fails that source alone instead of the whole scan.
template <class F>
Expected<std::vector<Proxy>> guarded(std::int64_t sourceId, F&& extract) noexcept {
  try {
    return extract();
  } catch (const std::bad_alloc&) {
    return errorf("source %d: out of memory", {sourceId});
  } catch (const std::exception& e) {
    return errorf("source %d: %s", {sourceId, e.what()});
  }
}

}  // namespace qrl::scrape::detail

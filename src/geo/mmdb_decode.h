// The data section decoder of the MaxMind DB reader (internal to src/geo). It works on one section, the
// data section or the metadata, whose pointers are offsets from that section's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "geo/mmdb_reader.h"

namespace qrl::geo::mmdb::detail {

// A value's control byte(s), read and checked against the section's end.
struct Control {
  Type type = Type::kMap;
  std::size_t size = 0;     // bytes of payload, or entries of a map or array
  std::size_t payload = 0;  // offset of the payload; for a pointer, the offset just after it
  std::size_t target = 0;   // for a pointer: the offset it points to
};

class Decoder {
 public:
  explicit Decoder(std::string_view section) : section_(section) {}

  Expected<Control> control(std::size_t offset) const;
  // Decodes the value at `offset`, following a pointer there. `end`, when given, receives the offset
  // just past the value as stored at `offset` (past the pointer itself when there is one).
  Status decode(std::size_t offset, Value& out, std::size_t* end, int depth);
  // The offset just past the value at `offset`, without following pointers.
  Expected<std::size_t> skip(std::size_t offset, int depth);
  // The offset of the value itself: `offset`, or the target of the pointer found there.
  Expected<std::size_t> resolve(std::size_t offset) const;
  // A map key at `offset` (a string, or a pointer to one) and the offset past it.
  Expected<std::string_view> key(std::size_t offset, std::size_t& end) const;

  Error corrupt(std::size_t offset, std::string_view what) const;

 private:
  Status decodeResolved(const Control& c, std::size_t at, Value& out, std::size_t* end, int depth);
  Status spend(std::size_t offset);

  std::string_view section_;
  std::size_t budget_ = kMaxDecodedValues;
};

}  // namespace qrl::geo::mmdb::detail

/*
 * Decodes values from a MaxMind DB data section held in section_. Every read starts at control(),
 * which parses one value's header and checks it against the section's end, so the other methods
 * can read the payload without checking again. decode() builds a tree of values and follows
 * pointers, while skip() finds where a value ends without building it. Both draw on the shared
 * budget_ and carry a depth, which together stop oversized, deeply nested or self-referring data.
 */
#include "geo/mmdb_decode.h"

#include <bit>
#include <cstring>

#include "base/format.h"

namespace qrl::geo::mmdb::detail {
namespace {

// Bytes 01 02 give 258, and no bytes give 0, which is how an integer of size 0 decodes. Callers
// pass at most 8 bytes; with more, the first ones would be shifted out.
std::uint64_t bigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i)
    v = (v << 8) | p[i];
  return v;
}

// Where a value that holds no other values ends: booleans keep their value in the size and have no payload.
std::size_t scalarEnd(const Control& c) {
  // Not for maps and arrays, whose size counts entries rather than bytes.
  return c.type == Type::kBoolean ? c.payload : c.payload + c.size;
}

}  // namespace

Error Decoder::corrupt(std::size_t offset, std::string_view what) const {
  return errorf("invalid MaxMind DB data at offset %d: %s", {offset, what});
}

Status Decoder::spend(std::size_t offset) {
  // Shared pointers let a small file describe an exponentially large value; the budget keeps one decode
  // proportional to what a real record holds.
  if (budget_ == 0) return corrupt(offset, "value too large to decode");
  --budget_;
  return {};
}

// Splits the control byte into a type in the top three bits and a size in the low five: 0x42 is
// type 2, a string, of 2 bytes. Since pos never passes n, the subtractions n - pos cannot wrap.
Expected<Control> Decoder::control(std::size_t offset) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(section_.data());
  const std::size_t n = section_.size();
  if (offset >= n) return corrupt(offset, "offset past the end of the section");
  const unsigned ctrl = bytes[offset];
  std::size_t pos = offset + 1;
  unsigned type = ctrl >> 5;
  Control c;

  if (type == 1) {
    // Bits 3 and 4 give the number of following bytes and the low three bits lead the value: 21 05
    // points to (1 << 8) | 5 = 261. Each longer form starts where the shorter one stops: one byte
    // reaches 2047, two run from 2048 to 526335, and three start at 526336.
    const std::size_t extra = ((ctrl >> 3) & 3u) + 1;
    if (extra > n - pos) return corrupt(offset, "truncated pointer");
    const std::uint64_t low = bigEndian(bytes + pos, extra);
    const std::uint64_t v = ctrl & 7u;
    std::uint64_t target = 0;
    switch (extra) {
      case 1:
        target = (v << 8) | low;
        break;
      case 2:
        target = ((v << 16) | low) + 2048;
        break;
      case 3:
        target = ((v << 24) | low) + 526336;
        break;
      default:
        target = low;  // a four-byte pointer ignores the three bits of the control byte
        break;
    }
    if (target >= n) return corrupt(offset, "pointer past the end of the section");
    c.type = Type::kPointer;
    // For a pointer, payload is the offset just after it, where the next value in the enclosing
    // map or array begins.
    c.payload = pos + extra;
    c.target = static_cast<std::size_t>(target);
    return c;
  }

  if (type == 0) {
    if (pos >= n) return corrupt(offset, "truncated extended type");
    // The real type is this byte plus 7, so 4 means 11, an array. Zero is refused because it would
    // give 7, the map type, which the control byte holds directly.
    const unsigned ext = bytes[pos++];
    type = 7 + ext;
    if (ext == 0 || type > 15) return corrupt(offset, formatf("unknown extended type %d", {ext}));
  }
  if (type == 12 || type == 13) return corrupt(offset, formatf("type %d is not allowed in data", {type}));
  c.type = static_cast<Type>(type);

  // Sizes up to 28 stand in the control byte; 29, 30 and 31 announce one, two or three more bytes.
  // Size 29 followed by 0A means 29 + 10 = 39. The bases continue the ranges: 285 is 29 + 256, and
  // 65821 is 285 + 65536.
  std::size_t size = ctrl & 0x1Fu;
  if (size >= 29) {
    const std::size_t extra = size - 28;
    if (extra > n - pos) return corrupt(offset, "truncated size");
    const std::uint64_t v = bigEndian(bytes + pos, extra);
    pos += extra;
    size = static_cast<std::size_t>(extra == 1 ? 29 + v : extra == 2 ? 285 + v : 65821 + v);
  }
  c.size = size;
  c.payload = pos;
  const std::size_t remaining = n - pos;

  switch (c.type) {
    case Type::kString:
    case Type::kBytes:
      if (size > remaining) return corrupt(offset, "string past the end of the section");
      break;
    case Type::kDouble:
      if (size != 8) return corrupt(offset, "double of a size other than 8");
      if (size > remaining) return corrupt(offset, "truncated double");
      break;
    case Type::kFloat:
      if (size != 4) return corrupt(offset, "float of a size other than 4");
      if (size > remaining) return corrupt(offset, "truncated float");
      break;
    case Type::kUint16:
    case Type::kUint32:
    case Type::kInt32:
    case Type::kUint64:
    case Type::kUint128: {
      const std::size_t max = c.type == Type::kUint16                             ? 2
                              : c.type == Type::kUint32 || c.type == Type::kInt32 ? 4
                              : c.type == Type::kUint64                           ? 8
                                                                                  : 16;
      if (size > max) return corrupt(offset, formatf("integer of %d bytes for type %d", {size, type}));
      if (size > remaining) return corrupt(offset, "truncated integer");
      break;
    }
    case Type::kBoolean:
      if (size > 1) return corrupt(offset, "boolean other than 0 or 1");
      break;
    case Type::kMap:
      // Every key and every value takes at least one byte, so a count the rest of the section cannot hold
      // is a lie; checking it here keeps a forged count from driving any allocation.
      if (size > remaining / 2) return corrupt(offset, "map larger than the section");
      break;
    case Type::kArray:
      if (size > remaining) return corrupt(offset, "array larger than the section");
      break;
    case Type::kPointer:
      break;
  }
  return c;
}

// Gives the offset of the value itself, following at most one pointer.
Expected<std::size_t> Decoder::resolve(std::size_t offset) const {
  auto c = control(offset);
  if (!c) return c.error();
  if (c->type != Type::kPointer) return offset;
  auto target = control(c->target);
  if (!target) return target.error();
  if (target->type == Type::kPointer) return corrupt(offset, "pointer to a pointer");
  return c->target;
}

// end is where the map's value starts, so for a pointer key it lies behind the pointer and not
// behind the string it points to. A pointer to a pointer fails the string check. On failure end
// must not be used.
Expected<std::string_view> Decoder::key(std::size_t offset, std::size_t& end) const {
  auto c = control(offset);
  if (!c) return c.error();
  end = c->payload;
  if (c->type == Type::kPointer) {
    c = control(c->target);
    if (!c) return c.error();
  } else {
    end = scalarEnd(*c);
  }
  if (c->type != Type::kString) return corrupt(offset, "map key is not a string");
  return section_.substr(c->payload, c->size);
}

// For a pointer, end is set here and nullptr is passed on, or the target's end would replace it
// and the caller would go on reading in the wrong place. Following a pointer adds no depth, but a
// loop must pass through a map or array, which does.
Status Decoder::decode(std::size_t offset, Value& out, std::size_t* end, int depth) {
  auto c = control(offset);
  if (!c) return c.error();
  if (c->type != Type::kPointer) return decodeResolved(*c, offset, out, end, depth);
  if (end != nullptr) *end = c->payload;
  auto target = control(c->target);
  if (!target) return target.error();
  if (target->type == Type::kPointer) return corrupt(offset, "pointer to a pointer");
  return decodeResolved(*target, c->target, out, nullptr, depth);
}

Status Decoder::decodeResolved(const Control& c, std::size_t at, Value& out, std::size_t* end, int depth) {
  if (depth > kMaxDepth) return corrupt(at, "values nested too deeply");
  if (Status s = spend(at); !s) return s;
  const auto* bytes = reinterpret_cast<const unsigned char*>(section_.data());
  out = Value{};
  out.type = c.type;
  std::size_t pos = c.type == Type::kMap || c.type == Type::kArray ? c.payload : scalarEnd(c);
  switch (c.type) {
    case Type::kString:
    case Type::kBytes:
      out.bytes = section_.substr(c.payload, c.size);
      break;
    case Type::kDouble:
      out.number = std::bit_cast<double>(bigEndian(bytes + c.payload, 8));
      break;
    case Type::kFloat:
      out.number = std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(bytes + c.payload, 4)));
      break;
    case Type::kUint16:
    case Type::kUint32:
    case Type::kUint64:
      out.uint = bigEndian(bytes + c.payload, c.size);
      break;
    case Type::kInt32:
      // Shorter encodings carry no sign: only a full four bytes can hold a negative number.
      out.int32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(bigEndian(bytes + c.payload, c.size)));
      break;
    case Type::kUint128:
      // With 10 bytes, the first 2 go to high and the last 8 to uint.
      if (c.size > 8) {
        out.high = bigEndian(bytes + c.payload, c.size - 8);
        out.uint = bigEndian(bytes + c.payload + c.size - 8, 8);
      } else {
        out.uint = bigEndian(bytes + c.payload, c.size);
      }
      break;
    case Type::kBoolean:
      out.uint = c.size;
      break;
    case Type::kMap:
      // Each entry's value costs one unit, so a count above the budget is bound to fail; refusing
      // it here avoids reserving memory for it.
      if (c.size > budget_) return corrupt(at, "value too large to decode");
      out.keys.reserve(c.size);
      out.items.resize(c.size);
      for (std::size_t i = 0; i < c.size; ++i) {
        std::size_t next = 0;
        auto k = key(pos, next);
        if (!k) return k.error();
        out.keys.push_back(*k);
        // Moves pos to the next key, while items[i] stays paired with keys[i]. Repeated keys are
        // kept as they come.
        if (Status s = decode(next, out.items[i], &pos, depth + 1); !s) return s;
      }
      break;
    case Type::kArray:
      if (c.size > budget_) return corrupt(at, "value too large to decode");
      out.items.resize(c.size);
      for (std::size_t i = 0; i < c.size; ++i) {
        if (Status s = decode(pos, out.items[i], &pos, depth + 1); !s) return s;
      }
      break;
    case Type::kPointer:
      return corrupt(at, "pointer to a pointer");
  }
  if (end != nullptr) *end = pos;
  return {};
}

// Returns the offset after the value. A pointer ends right behind itself and its target is not
// visited.
Expected<std::size_t> Decoder::skip(std::size_t offset, int depth) {
  if (depth > kMaxDepth) return corrupt(offset, "values nested too deeply");
  if (Status s = spend(offset); !s) return s.error();
  auto c = control(offset);
  if (!c) return c.error();
  switch (c->type) {
    case Type::kPointer:
      return c->payload;
    case Type::kMap:
    case Type::kArray: {
      // Keys are skipped like values, so a map of 2 entries takes 4 steps and, unlike in decode(),
      // its keys cost budget too.
      const std::size_t count = c->type == Type::kMap ? c->size * 2 : c->size;
      std::size_t pos = c->payload;
      for (std::size_t i = 0; i < count; ++i) {
        auto next = skip(pos, depth + 1);
        if (!next) return next;
        pos = *next;
      }
      return pos;
    }
    default:
      return scalarEnd(*c);
  }
}

}  // namespace qrl::geo::mmdb::detail

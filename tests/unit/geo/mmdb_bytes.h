// Hand-made MaxMind DB bytes, for the files no writer would produce: every encoding edge and every way a
// file can lie about itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrl::geo::testing {

// A value's control byte(s): the type (extended when above 7) and the size in its 1-4 byte form.
inline std::string ctrl(unsigned type, std::size_t size) {
  std::string sizeBytes;
  unsigned first = type <= 7 ? type << 5 : 0;
  if (size < 29) {
    first |= static_cast<unsigned>(size);
  } else if (size < 285) {
    first |= 29;
    sizeBytes += static_cast<char>(size - 29);
  } else if (size < 65821) {
    first |= 30;
    const std::size_t v = size - 285;
    sizeBytes += {static_cast<char>(v >> 8), static_cast<char>(v)};
  } else {
    first |= 31;
    const std::size_t v = size - 65821;
    sizeBytes += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  std::string out(1, static_cast<char>(first));
  if (type > 7) out += static_cast<char>(type - 7);
  return out + sizeBytes;
}

inline std::string str(std::string_view s) {
  return ctrl(2, s.size()) + std::string(s);
}

// An unsigned integer of the given type in exactly `bytes` bytes.
inline std::string uintOf(unsigned type, std::uint64_t v, std::size_t bytes) {
  std::string out = ctrl(type, bytes);
  for (std::size_t i = bytes; i > 0; --i)
    out += static_cast<char>(i > 8 ? 0 : v >> (8 * (i - 1)));
  return out;
}

inline std::string u16(std::uint16_t v) {
  return uintOf(5, v, v > 0xFF ? 2 : v > 0 ? 1 : 0);
}
inline std::string u32(std::uint32_t v) {
  return uintOf(6, v, 4);
}
inline std::string mapOf(std::size_t n) {
  return ctrl(7, n);
}
inline std::string arrayOf(std::size_t n) {
  return ctrl(11, n);
}

// A pointer in the smallest form that holds `target`.
inline std::string ptr(std::uint32_t target) {
  std::string out;
  if (target < 2048) {
    out = {static_cast<char>(0x20 | ((target >> 8) & 7)), static_cast<char>(target)};
  } else if (target < 526336) {
    const std::uint32_t v = target - 2048;
    out = {static_cast<char>(0x28 | ((v >> 16) & 7)), static_cast<char>(v >> 8), static_cast<char>(v)};
  } else if (target < 134744064) {
    const std::uint32_t v = target - 526336;
    out = {static_cast<char>(0x30 | ((v >> 24) & 7)), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
           static_cast<char>(v)};
  } else {
    out = {static_cast<char>(0x38), static_cast<char>(target >> 24), static_cast<char>(target >> 16),
           static_cast<char>(target >> 8), static_cast<char>(target)};
  }
  return out;
}

inline std::string metadataMap(std::uint32_t nodeCount, unsigned recordSize, unsigned ipVersion,
                               unsigned major = 2) {
  return mapOf(4) + str("node_count") + u32(nodeCount) + str("record_size") +
         u16(static_cast<std::uint16_t>(recordSize)) + str("ip_version") +
         u16(static_cast<std::uint16_t>(ipVersion)) + str("binary_format_major_version") +
         u16(static_cast<std::uint16_t>(major));
}

inline const std::string kMarker("\xAB\xCD\xEFMaxMind.com", 14);

struct Crafted {
  unsigned recordSize = 24;
  unsigned ipVersion = 4;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes;  // left and right record of each node
  std::string data;
  std::string metadata;  // empty: the four required members, matching the fields above

  std::string tree() const {
    std::string out;
    for (const auto& [l, r] : nodes) {
      const auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
          out += static_cast<char>(v >> (8 * i));
      };
      if (recordSize == 24) {
        put(l, 3);
        put(r, 3);
      } else if (recordSize == 28) {
        put(l & 0xFFFFFF, 3);
        out += static_cast<char>(((l >> 24) & 0xF) << 4 | ((r >> 24) & 0xF));
        put(r & 0xFFFFFF, 3);
      } else {
        put(l, 4);
        put(r, 4);
      }
    }
    return out;
  }

  std::string bytes() const {
    const std::string meta =
        metadata.empty() ? metadataMap(static_cast<std::uint32_t>(nodes.size()), recordSize, ipVersion)
                         : metadata;
    return tree() + std::string(16, '\0') + data + kMarker + meta;
  }

  // A record value that points at data section offset `offset`.
  std::uint32_t dataRecord(std::uint32_t offset) const {
    return static_cast<std::uint32_t>(nodes.size()) + 16 + offset;
  }
};

// One IPv4 node whose left half (addresses below 128.0.0.0) holds the value at data offset 0 and whose
// right half is empty.
inline Crafted oneValue(std::string data) {
  Crafted c;
  c.nodes = {{1 + 16, 1}};
  c.data = std::move(data);
  return c;
}

}  // namespace qrl::geo::testing

// A reader of the MaxMind DB format: a binary search tree over address bits whose leaves point into a
// data section of typed values, with a metadata map at the end of the file. It reads a database in place,
// from bytes someone else owns (the built-in database) or from a file it maps, and treats every byte as
// untrusted: offsets, lengths, nesting and the amount of decoding work are all checked before use.
//
// Lookups only read, so one open reader serves any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/ip_address.h"

namespace qrl::geo::mmdb {

// The data types of the format, by their numbers in it.
enum class Type : std::uint8_t {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kBoolean = 14,
  kFloat = 15,
};

// One decoded value. Strings, byte strings and map keys point into the database, so a value is valid
// only while its reader stays open.
struct Value {
  Type type = Type::kMap;
  std::string_view bytes;  // kString, kBytes
  std::uint64_t uint = 0;  // kUint16, kUint32, kUint64, kBoolean; the low half of kUint128
  std::uint64_t high = 0;  // the high half of kUint128
  std::int32_t int32 = 0;  // kInt32
  double number = 0;       // kDouble, kFloat
  // kArray: the elements. kMap: the values, in stored order, each under the key of the same index in
  // `keys` (two lists rather than one of pairs, since a pair cannot hold the type that is being defined).
  std::vector<Value> items;
  std::vector<std::string_view> keys;  // kMap

  // The value stored under `key` in a map; none for another type or a missing key.
  const Value* find(std::string_view key) const;
};

struct Metadata {
  std::uint32_t nodeCount = 0;
  std::uint16_t recordSize = 0;  // bits per record: 24, 28 or 32
  std::uint16_t ipVersion = 0;   // 4 or 6
  std::uint16_t formatMajor = 0;
  std::uint16_t formatMinor = 0;
  std::uint64_t buildEpoch = 0;
  std::string databaseType;
  std::vector<std::string> languages;
  std::map<std::string, std::string> description;
};

// Where an address's data lives.
struct Record {
  bool found = false;         // false: the address is in no network of the database
  std::uint32_t offset = 0;   // of the value in the data section
  unsigned prefixLength = 0;  // of the network that holds the address, in bits of the tree walked
};

// One step of a path into a record: a map key, or an index into an array.
struct PathStep {
  PathStep(const char* k) : key(k) {}                   // NOLINT(google-explicit-constructor)
  PathStep(std::string_view k) : key(k) {}              // NOLINT(google-explicit-constructor)
  PathStep(std::size_t i) : index(i), isIndex(true) {}  // NOLINT(google-explicit-constructor)
  PathStep(int i) : index(static_cast<std::size_t>(i < 0 ? 0 : i)), isIndex(true) {}  // NOLINT

  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;
};

// Limits on what one decode may do, whatever the file says.
inline constexpr int kMaxDepth = 32;                        // nesting of maps and arrays
inline constexpr std::size_t kMaxDecodedValues = 1u << 16;  // values one call may produce
inline constexpr std::size_t kMetadataSearchWindow = 128u << 10;

class Reader {
 public:
  Reader() = default;  // a closed reader: every lookup fails
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Reads a database from bytes that stay owned by the caller and must outlive the reader; nothing is
  // copied.
  static Expected<Reader> openBytes(std::string_view bytes);
  // Maps a database file read-only; the mapping is released by `close` or the destructor.
  static Expected<Reader> openFile(const std::filesystem::path& path);

  bool isOpen() const { return !data_.empty(); }
  // Releases the file mapping, if any; the reader is closed afterwards. Idempotent.
  Status close();

  const Metadata& metadata() const { return meta_; }
  std::size_t dataSectionSize() const { return dataSize_; }

  // Walks the tree for an address. An IPv4 address (or an IPv4-mapped IPv6 one) in an IPv6 database is
  // looked up under ::/96, where such databases keep IPv4 networks.
  Expected<Record> lookup(const net::IpAddress& address) const;
  // Decodes the whole value of a found record.
  Expected<Value> decode(const Record& record) const;
  // Follows `path` from a found record without decoding what lies beside it, and decodes the value at its
  // end. None when a step is missing or meets a value of another type.
  Expected<std::optional<Value>> find(const Record& record, std::initializer_list<PathStep> path) const;
  // The same as a string: none unless the path ends at a string.
  Expected<std::optional<std::string_view>> findString(const Record& record,
                                                       std::initializer_list<PathStep> path) const;

 private:
  struct Mapping;

  Status init();
  std::uint32_t readRecord(std::uint32_t node, int bit) const;

  std::string_view data_;
  std::unique_ptr<Mapping> mapping_;
  Metadata meta_;
  std::size_t nodeBytes_ = 0;
  std::size_t treeSize_ = 0;
  std::size_t dataStart_ = 0;
  std::size_t dataSize_ = 0;
  std::uint32_t ipv4Start_ = 0;
  unsigned ipv4StartDepth_ = 0;
};

}  // namespace qrl::geo::mmdb

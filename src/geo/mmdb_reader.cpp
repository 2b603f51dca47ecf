/*
 * Opens a MaxMind DB from caller-owned bytes or a mapped file, checks its layout once, and then
 * answers address lookups and value reads. Both ways of opening end in `init`, which finds the
 * metadata near the end and works out from it where the tree and the data section lie. `lookup`
 * walks the tree to a Record holding a data section offset, and `decode`, `find` and `findString`
 * turn that offset into values. An empty `data_` marks a closed reader, so `close` and a failing
 * `init` both clear it.
 */
#include "geo/mmdb_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "geo/mmdb_decode.h"

namespace qrl::geo::mmdb {
namespace {

// The length is given by hand: 3 leading bytes plus the 11 characters of the text make 14.
constexpr std::string_view kMetadataMarker("\xAB\xCD\xEFMaxMind.com", 14);
constexpr std::size_t kSeparatorBytes = 16;  // zeros between the search tree and the data section

Error invalid(std::string_view what) {
  return errorf("invalid MaxMind DB: %s", {what});
}

// Takes the result of `Value::find` directly, so a missing member and one of another type both
// come out as none. A kUint128 is refused because `uint` holds only its low half.
std::optional<std::uint64_t> unsignedOf(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type != Type::kUint16 && v->type != Type::kUint32 && v->type != Type::kUint64) return std::nullopt;
  return v->uint;
}

// `section` starts just after the marker, which is the origin of the pointers inside the metadata.
// The members that shape the tree are required and checked here, since `init` and `readRecord`
// compute with them unchecked.
Expected<Metadata> parseMetadata(std::string_view section) {
  detail::Decoder decoder(section);
  Value root;
  if (Status s = decoder.decode(0, root, nullptr, 0); !s)
    return errorf("invalid MaxMind DB: metadata: %w", {s.error()});
  if (root.type != Type::kMap) return invalid("metadata is not a map");

  Metadata m;
  const auto nodeCount = unsignedOf(root.find("node_count"));
  const auto recordSize = unsignedOf(root.find("record_size"));
  const auto ipVersion = unsignedOf(root.find("ip_version"));
  const auto major = unsignedOf(root.find("binary_format_major_version"));
  if (!nodeCount || !recordSize || !ipVersion || !major) return invalid("metadata lacks a required member");
  if (*major != 2) return invalid(formatf("unsupported format version %d", {*major}));
  if (*recordSize != 24 && *recordSize != 28 && *recordSize != 32) {
    return invalid(formatf("unsupported record size %d", {*recordSize}));
  }
  if (*ipVersion != 4 && *ipVersion != 6) return invalid(formatf("unsupported IP version %d", {*ipVersion}));
  // Zero is refused so that node 0, where the walks start, exists; the upper bound makes the cast
  // to 32 bits below lossless.
  if (*nodeCount == 0 || *nodeCount > std::numeric_limits<std::uint32_t>::max()) {
    return invalid(formatf("node count %d out of range", {*nodeCount}));
  }
  m.nodeCount = static_cast<std::uint32_t>(*nodeCount);
  m.recordSize = static_cast<std::uint16_t>(*recordSize);
  m.ipVersion = static_cast<std::uint16_t>(*ipVersion);
  m.formatMajor = static_cast<std::uint16_t>(*major);
  // From here on members are optional: a missing one, or one of the wrong type, leaves its
  // default.
  m.formatMinor =
      static_cast<std::uint16_t>(unsignedOf(root.find("binary_format_minor_version")).value_or(0));
  m.buildEpoch = unsignedOf(root.find("build_epoch")).value_or(0);
  if (const Value* t = root.find("database_type"); t != nullptr && t->type == Type::kString) {
    m.databaseType = std::string(t->bytes);
  }
  if (const Value* langs = root.find("languages"); langs != nullptr && langs->type == Type::kArray) {
    for (const Value& l : langs->items) {
      if (l.type == Type::kString) m.languages.emplace_back(l.bytes);
    }
  }
  if (const Value* desc = root.find("description"); desc != nullptr && desc->type == Type::kMap) {
    for (std::size_t i = 0; i < desc->keys.size(); ++i) {
      const Value& text = desc->items[i];
      if (text.type == Type::kString) m.description[std::string(desc->keys[i])] = std::string(text.bytes);
    }
  }
  return m;
}

}  // namespace

// A linear scan in stored order, so the first of two equal keys wins. The result points into
// `items` and lives only as long as this value is neither changed nor destroyed.
const Value* Value::find(std::string_view key) const {
  if (type != Type::kMap) return nullptr;
  for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

// Owns one mmap range. It cannot be copied, since two owners would unmap the same range twice.
struct Reader::Mapping {
  Mapping(void* a, std::size_t n) : addr(a), length(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (addr != nullptr) ::munmap(addr, length);
  }
  // Unmaps early so that `close` can report the result. `addr` is cleared even on failure, which
  // keeps the destructor from trying again.
  int release() {
    const int rc = ::munmap(addr, length);
    addr = nullptr;
    return rc;
  }

  void* addr;
  std::size_t length;
};

Reader::Reader(Reader&& other) noexcept {
  *this = std::move(other);
}

// Each field of `other` is reset, not just copied: a view left in its `data_` would make it look
// open after its mapping had moved away. Assigning `mapping_` also unmaps the file this reader
// held before.
Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    data_ = std::exchange(other.data_, {});
    mapping_ = std::move(other.mapping_);
    meta_ = std::exchange(other.meta_, {});
    nodeBytes_ = std::exchange(other.nodeBytes_, 0);
    treeSize_ = std::exchange(other.treeSize_, 0);
    dataStart_ = std::exchange(other.dataStart_, 0);
    dataSize_ = std::exchange(other.dataSize_, 0);
    ipv4Start_ = std::exchange(other.ipv4Start_, 0);
    ipv4StartDepth_ = std::exchange(other.ipv4StartDepth_, 0);
  }
  return *this;
}

// Defined here because `unique_ptr<Mapping>` needs the complete type to destroy it, and the header
// only declares it.
Reader::~Reader() = default;

Expected<Reader> Reader::openBytes(std::string_view bytes) {
  Reader r;
  r.data_ = bytes;
  if (Status s = r.init(); !s) return s.error();
  return r;
}

Expected<Reader> Reader::openFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return errorf("open %s: %s", {path.string(), errnoText(err)});
  }
  struct stat st {};
  const int statRc = ::fstat(fd, &st);
  // Saved before `close`, which may overwrite errno.
  const int statErr = errno;
  // An empty file is turned away here because mmap fails on a length of zero. `st` is read only
  // when fstat succeeded.
  if (statRc != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    if (statRc != 0) return errorf("stat %s: %s", {path.string(), errnoText(statErr)});
    if (S_ISDIR(st.st_mode)) return errorf("read %s: is a directory", {path.string()});
    if (!S_ISREG(st.st_mode)) return errorf("read %s: not a regular file", {path.string()});
    return invalid("empty file");
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapErr = errno;
  ::close(fd);  // the mapping keeps the file's contents reachable on its own
  if (addr == MAP_FAILED) return errorf("mmap %s: %s", {path.string(), errnoText(mapErr)});

  Reader r;
  // The reader owns the mapping before `init` runs, so a failure there unmaps the file as `r` goes
  // out of scope.
  r.mapping_ = std::make_unique<Mapping>(addr, length);
  r.data_ = std::string_view(static_cast<const char*>(addr), length);
  if (Status s = r.init(); !s) return s.error();
  return r;
}

// The views are dropped before the memory under them goes away. A second call finds no mapping and
// succeeds.
Status Reader::close() {
  data_ = {};
  meta_ = {};
  nodeBytes_ = treeSize_ = dataStart_ = dataSize_ = 0;
  if (!mapping_) return {};
  const int rc = mapping_->release();
  // Read before `reset` or any other call can change errno.
  const int err = errno;
  mapping_.reset();
  if (rc != 0) return errorf("munmap: %s", {errnoText(err)});
  return {};
}

Status Reader::init() {
  // The marker may occur inside the data too; the metadata follows its last occurrence, near the end.
  const std::size_t window = std::min(data_.size(), kMetadataSearchWindow);
  const std::string_view tail = data_.substr(data_.size() - window);
  const std::size_t at = tail.rfind(kMetadataMarker);
  if (at == std::string_view::npos) {
    data_ = {};
    return invalid("metadata section not found");
  }
  // Turns a position in the tail into one in the file: with 200000 bytes and a window of 131072, a
  // match at 131000 lies at 68928 + 131000 = 199928.
  const std::size_t markerStart = data_.size() - window + at;
  auto meta = parseMetadata(data_.substr(markerStart + kMetadataMarker.size()));
  if (!meta) {
    data_ = {};
    return meta.error();
  }
  meta_ = std::move(*meta);
  // A node is two records, so its bytes are 2 * bits / 8 = bits / 4: 6, 7 or 8.
  nodeBytes_ = meta_.recordSize / 4u;
  const std::uint64_t treeSize = static_cast<std::uint64_t>(meta_.nodeCount) * nodeBytes_;
  // This one check keeps each read of a node below `nodeCount` inside the data and the subtraction
  // for `dataSize_` from wrapping. With 1000 nodes of 7 bytes and the marker at 10000, the tree
  // takes 7000 bytes, the data starts at 7016 and is 2984 bytes long.
  if (treeSize + kSeparatorBytes > markerStart) {
    data_ = {};
    return invalid(
        formatf("search tree of %d nodes does not fit in %d bytes", {meta_.nodeCount, markerStart}));
  }
  treeSize_ = static_cast<std::size_t>(treeSize);
  dataStart_ = treeSize_ + kSeparatorBytes;
  dataSize_ = markerStart - dataStart_;

  ipv4Start_ = 0;
  ipv4StartDepth_ = 0;
  // Walks the 96 zero bits above the IPv4 networks once, so that IPv4 lookups can start below
  // them. If a record leaves the tree sooner, `ipv4Start_` keeps that record, which is no node
  // number, and the depth tells how many bits led to it.
  if (meta_.ipVersion == 6) {
    std::uint32_t node = 0;
    unsigned depth = 0;
    for (; depth < 96 && node < meta_.nodeCount; ++depth)
      node = readRecord(node, 0);
    ipv4Start_ = node;
    ipv4StartDepth_ = depth;
  }
  return {};
}

// Needs `node` below `nodeCount`; callers test this before each call. The result is a further node
// when below `nodeCount`, no data when equal to it, and a data pointer when above.
std::uint32_t Reader::readRecord(std::uint32_t node, int bit) const {
  const auto* p =
      reinterpret_cast<const unsigned char*>(data_.data()) + static_cast<std::size_t>(node) * nodeBytes_;
  const auto b = [p](int i) { return static_cast<std::uint32_t>(p[i]); };
  switch (meta_.recordSize) {
    case 24:
      return bit == 0 ? (b(0) << 16 | b(1) << 8 | b(2)) : (b(3) << 16 | b(4) << 8 | b(5));
    // Example: bytes 01 02 03 AB 04 05 06 give 0xA010203 on the left and 0xB040506 on the right.
    case 28:
      // The middle byte holds the top four bits of both records: the high nibble for the left one.
      return bit == 0 ? ((b(3) & 0xF0u) << 20 | b(0) << 16 | b(1) << 8 | b(2))
                      : ((b(3) & 0x0Fu) << 24 | b(4) << 16 | b(5) << 8 | b(6));
    // Only 32 bits can get here, as `parseMetadata` admits no other size.
    default:
      return bit == 0 ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3))
                      : (b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7));
  }
}

Expected<Record> Reader::lookup(const net::IpAddress& address) const {
  if (!isOpen()) return Error("lookup in a closed MaxMind DB");
  std::array<std::uint8_t, 16> bits{};
  unsigned bitCount = 128;
  std::uint32_t node = 0;
  unsigned depth = 0;  // bits of the tree already walked above `node`
  if (const auto v4 = address.asV4()) {
    std::copy(v4->begin(), v4->end(), bits.begin());
    bitCount = 32;
    if (meta_.ipVersion == 6) {
      node = ipv4Start_;
      depth = ipv4StartDepth_;
    }
  } else {
    if (meta_.ipVersion == 4) return errorf("IPv6 address %s in an IPv4-only database", {address.toString()});
    bits = address.bytes();
  }

  const unsigned walkedBefore = depth;
  unsigned i = 0;
  // Stops when the address bits run out or a record leaves the tree. It does not run at all when
  // `ipv4Start_` is already outside the tree.
  for (; i < bitCount && node < meta_.nodeCount; ++i) {
    // Takes the highest bit of each byte first: bit 10 is in byte 1, shifted right by 5.
    node = readRecord(node, (bits[i >> 3] >> (7 - (i & 7))) & 1);
  }
  Record rec;
  const unsigned total = walkedBefore + i;
  // An IPv4 prefix counts the IPv4 bits only, however the tree stored them.
  rec.prefixLength = bitCount == 32 && meta_.ipVersion == 6 ? (total > 96 ? total - 96 : 0) : total;
  // Not found, yet `prefixLength` is set: it gives the size of the empty network around the
  // address.
  if (node == meta_.nodeCount) return rec;
  if (node < meta_.nodeCount) return invalid("search tree ends without a record");
  // A data pointer counts from the end of the tree, so the separator comes off too: with 1000
  // nodes, record 1116 gives 116 and then offset 100. Values below 16 would point into the
  // separator.
  const std::uint64_t past = static_cast<std::uint64_t>(node) - meta_.nodeCount;
  if (past < kSeparatorBytes || past - kSeparatorBytes >= dataSize_) {
    return invalid(formatf("record %d points outside the data section", {node}));
  }
  rec.found = true;
  rec.offset = static_cast<std::uint32_t>(past - kSeparatorBytes);
  return rec;
}

// The Decoder is made per call because it counts down a budget as it works; a shared one would tie
// concurrent calls together.
Expected<Value> Reader::decode(const Record& record) const {
  if (!isOpen() || !record.found) return Error("no record to decode");
  detail::Decoder decoder(data_.substr(dataStart_, dataSize_));
  Value v;
  if (Status s = decoder.decode(record.offset, v, nullptr, 0); !s) return s.error();
  return v;
}

// `pos` is the offset of the value the next step applies to. It may be a pointer, which is
// resolved at the top of the loop or by the final `decode`.
Expected<std::optional<Value>> Reader::find(const Record& record,
                                            std::initializer_list<PathStep> path) const {
  if (!isOpen() || !record.found) return Error("no record to decode");
  detail::Decoder decoder(data_.substr(dataStart_, dataSize_));
  std::size_t pos = record.offset;
  int depth = 0;
  for (const PathStep& step : path) {
    auto at = decoder.resolve(pos);
    if (!at) return at.error();
    auto c = decoder.control(*at);
    if (!c) return c.error();
    std::size_t cursor = c->payload;
    if (!step.isIndex) {
      if (c->type != Type::kMap) return std::optional<Value>();
      bool found = false;
      for (std::size_t i = 0; i < c->size && !found; ++i) {
        std::size_t valueAt = 0;
        auto k = decoder.key(cursor, valueAt);
        if (!k) return k.error();
        if (*k == step.key) {
          pos = valueAt;
          found = true;
        } else {
          // Steps over the value of a key that did not match. Pointers are not followed, so a
          // value stored elsewhere costs only its pointer.
          auto next = decoder.skip(valueAt, depth + 1);
          if (!next) return next.error();
          cursor = *next;
        }
      }
      if (!found) return std::optional<Value>();
    } else {
      if (c->type != Type::kArray || step.index >= c->size) return std::optional<Value>();
      // Elements differ in length, so index 2 is reached by skipping elements 0 and 1.
      for (std::size_t i = 0; i < step.index; ++i) {
        auto next = decoder.skip(cursor, depth + 1);
        if (!next) return next.error();
        cursor = *next;
      }
      pos = cursor;
    }
    // Steps count as nesting, and `depth` goes on into `decode`, so the path and the value at its
    // end share one limit.
    if (++depth > kMaxDepth) return decoder.corrupt(pos, "values nested too deeply");
  }
  Value v;
  if (Status s = decoder.decode(pos, v, nullptr, depth); !s) return s.error();
  return std::optional<Value>(std::move(v));
}

// The view points into the database, not into the local value, so it stays good after the return
// while the reader is open.
Expected<std::optional<std::string_view>> Reader::findString(const Record& record,
                                                             std::initializer_list<PathStep> path) const {
  auto v = find(record, path);
  if (!v) return v.error();
  // A missing path and a value of another type both give none; damaged data was returned as an
  // error above.
  if (!*v || (*v)->type != Type::kString) return std::optional<std::string_view>();
  return std::optional<std::string_view>((*v)->bytes);
}

}  // namespace qrl::geo::mmdb

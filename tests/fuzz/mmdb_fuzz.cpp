// Opens arbitrary bytes as a MaxMind DB from memory, looks up IPv4 and IPv6 addresses and decodes
// whatever is found, whole and along the paths the location lookup follows. The input is copied into a
// buffer of exactly its size, so the sanitizer catches any read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "geo/mmdb_reader.h"
#include "net/ip_address.h"

namespace {

using qrl::geo::mmdb::Reader;
using qrl::geo::mmdb::Record;
using qrl::geo::mmdb::Type;
using qrl::geo::mmdb::Value;

void require(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Walks a decoded value so every string view is touched: one that points outside the input fails here.
std::size_t touch(const Value& v, int depth) {
  require(depth <= qrl::geo::mmdb::kMaxDepth + 1, "nesting within the limit");
  std::size_t sum = 0;
  for (char c : v.bytes)
    sum += static_cast<unsigned char>(c);
  require(v.type != Type::kMap || v.keys.size() == v.items.size(), "one key per map value");
  for (const Value& item : v.items)
    sum += touch(item, depth + 1);
  for (std::string_view key : v.keys) {
    for (char c : key)
      sum += static_cast<unsigned char>(c);
  }
  return sum;
}

const std::vector<qrl::net::IpAddress>& addresses() {
  static const auto* list = [] {
    auto* out = new std::vector<qrl::net::IpAddress>();
    for (const char* text :
         {"0.0.0.0", "1.2.3.4", "8.8.8.8", "127.0.0.1", "203.0.113.9", "255.255.255.255", "::", "::1",
          "2001:db8::1", "2a02:6b8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
      out->push_back(*qrl::net::IpAddress::parse(text));
    }
    return out;
  }();
  return *list;
}

}  // namespace

// Stored to, so the walks over the decoded bytes are not optimised away.
std::size_t mmdbFuzzSink = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> exact(data, data + size);
  auto reader = Reader::openBytes(std::string_view(exact.data(), exact.size()));
  if (!reader.ok()) return 0;
  const auto meta = reader->metadata();
  require(meta.recordSize == 24 || meta.recordSize == 28 || meta.recordSize == 32, "record size");
  require(meta.ipVersion == 4 || meta.ipVersion == 6, "ip version");
  require(static_cast<std::uint64_t>(meta.nodeCount) * meta.recordSize / 4 + 16 <= size,
          "tree inside the input");
  require(reader->dataSectionSize() <= size, "data section inside the input");

  std::size_t sink = 0;
  for (const auto& address : addresses()) {
    auto rec = reader->lookup(address);
    if (!rec.ok() || !rec->found) continue;
    require(rec->offset < reader->dataSectionSize(), "record inside the data section");
    require(rec->prefixLength <= (address.asV4() ? 32u : 128u), "prefix length");
    if (auto v = reader->decode(*rec); v.ok()) sink += touch(*v, 0);
    for (auto found :
         {reader->find(*rec, {"country", "iso_code"}), reader->find(*rec, {"city", "names", "en"}),
          reader->find(*rec, {"subdivisions", 0, "names", "en"}),
          reader->find(*rec, {"autonomous_system_number"})}) {
      if (found.ok() && found->has_value()) sink += touch(**found, 0);
    }
  }
  // The reader is closed and reopened on the same bytes: the second open sees the same metadata.
  require(reader->close().ok(), "close");
  auto again = Reader::openBytes(std::string_view(exact.data(), exact.size()));
  require(again.ok() && again->metadata().nodeCount == meta.nodeCount, "reopen");
  mmdbFuzzSink = sink;
  return 0;
}

// The MaxMind DB reader on files written by Debian's Perl writer and on hand-made bytes.
#include "geo/mmdb_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures/geo/geo_fixtures.h"
#include "support/fixtures.h"
#include "unit/geo/mmdb_bytes.h"

namespace qrl::geo::mmdb {
namespace {

using ::testing::HasSubstr;
using namespace qrl::geo::testing;  // NOLINT(google-build-using-namespace)

net::IpAddress ip(const char* text) {
  auto a = net::IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(net::IpAddress::v4(0, 0, 0, 0));
}

std::string fixtureBytes(const std::string& name) {
  const auto path = qrl::testing::geoFixture(name);
  EXPECT_FALSE(path.empty()) << "fixture databases were not written";
  return path.empty() ? std::string() : qrl::testing::readFile(path);
}

// The value of member "n" in the record of `address`, or -1 when the address is in no network.
int treeValue(const Reader& r, const char* address, unsigned* prefix = nullptr) {
  auto rec = r.lookup(ip(address));
  EXPECT_TRUE(rec.ok()) << address << ": " << (rec.ok() ? "" : rec.error().message());
  if (!rec.ok()) return -2;
  if (prefix != nullptr) *prefix = rec->prefixLength;
  if (!rec->found) return -1;
  auto v = r.find(*rec, {"n"});
  EXPECT_TRUE(v.ok() && v->has_value()) << address;
  if (!v.ok() || !v->has_value()) return -2;
  EXPECT_EQ((*v)->type, Type::kUint16);
  return static_cast<int>((*v)->uint);
}

TEST(MmdbReader, WalksTreesOfEveryRecordSize) {
  struct Case {
    const char* address;
    int n;            // -1: not in any network
    unsigned prefix;  // of the network found, or of the empty one
  };
  const std::vector<Case> v4Cases = {
      {"1.2.3.0", 1, 25},         {"1.2.3.127", 1, 25},        {"1.2.3.128", 2, 25},
      {"1.2.3.255", 2, 25},       {"1.2.2.255", -1, 24},       {"1.2.4.0", -1, 22},
      {"10.0.0.0", 3, 8},         {"10.255.255.255", 3, 8},    {"11.0.0.0", -1, 8},
      {"255.255.255.255", 6, 32}, {"255.255.255.254", -1, 32}, {"0.0.0.0", -1, 8},
      {"::ffff:10.1.2.3", 3, 8},
  };
  const std::vector<Case> v6Cases = {
      {"2001:db8::", 4, 48},
      {"2001:db8:0:ffff::1", 4, 48},
      {"2001:db8:1::5", 5, 48},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", 5, 48},
      {"2001:db8:2::", 4, 47},
      {"2001:db8:ffff::", 4, 33},
      {"2001:db9::", -1, 32},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 7, 128},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", -1, 128},
  };
  for (const char* name : {"tree-24.mmdb", "tree-28.mmdb", "tree-32.mmdb", "tree-v4.mmdb"}) {
    SCOPED_TRACE(name);
    const std::string bytes = fixtureBytes(name);
    auto r = Reader::openBytes(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const bool v6 = std::string_view(name) != "tree-v4.mmdb";
    EXPECT_EQ(r->metadata().ipVersion, v6 ? 6 : 4);
    for (const Case& c : v4Cases) {
      unsigned prefix = 0;
      EXPECT_EQ(treeValue(*r, c.address, &prefix), c.n) << c.address;
      EXPECT_EQ(prefix, c.prefix) << c.address;
    }
    if (v6) {
      for (const Case& c : v6Cases) {
        unsigned prefix = 0;
        EXPECT_EQ(treeValue(*r, c.address, &prefix), c.n) << c.address;
        EXPECT_EQ(prefix, c.prefix) << c.address;
      }
    } else {
      auto rec = r->lookup(ip("2001:db8:1::5"));
      ASSERT_FALSE(rec.ok());
      EXPECT_EQ(rec.error().message(), "IPv6 address 2001:db8:1::5 in an IPv4-only database");
    }
  }
}

TEST(MmdbReader, MetadataOfAWrittenFile) {
  const std::string bytes = fixtureBytes("tree-28.mmdb");
  auto r = Reader::openBytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Metadata& m = r->metadata();
  EXPECT_EQ(m.databaseType, "Quorrel-Tree");
  EXPECT_EQ(m.recordSize, 28);
  EXPECT_EQ(m.formatMajor, 2);
  EXPECT_GT(m.buildEpoch, 1500000000u);
  EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(m.description.at("en"), "Quorrel test fixture tree-28.mmdb");
  // The tree's size follows from the node count: 7 bytes a node, then 16 zero bytes, then the data.
  EXPECT_GT(m.nodeCount, 100u);
  EXPECT_EQ(bytes.size() - r->dataSectionSize(), m.nodeCount * 7u + 16 + bytes.size() - bytes.rfind(kMarker));
}

TEST(MmdbReader, DecodesEveryWrittenType) {
  const std::string bytes = fixtureBytes("types.mmdb");
  auto r = Reader::openBytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto rec = r->lookup(ip("203.0.113.9"));
  ASSERT_TRUE(rec.ok() && rec->found);
  auto v = r->decode(*rec);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->type, Type::kMap);
  const auto get = [&](const char* key) -> const Value& {
    const Value* found = v->find(key);
    EXPECT_NE(found, nullptr) << key;
    static const Value none;
    return found != nullptr ? *found : none;
  };
  EXPECT_EQ(get("text").type, Type::kString);
  EXPECT_EQ(get("text").bytes,
            "Gr\xC3\xBC\xC3\x9F"
            "e \xF0\x9F\x8C\x8D");
  EXPECT_EQ(get("empty").bytes, "");
  EXPECT_EQ(get("long29").bytes, std::string(29, 'a'));
  EXPECT_EQ(get("long300").bytes, std::string(300, 'b'));
  EXPECT_EQ(get("long70000").bytes, std::string(70000, 'c'));
  EXPECT_EQ(get("u16").type, Type::kUint16);
  EXPECT_EQ(get("u16").uint, 65535u);
  EXPECT_EQ(get("u32").uint, 4294967295u);
  EXPECT_EQ(get("u64").type, Type::kUint64);
  EXPECT_EQ(get("u64").uint, 18446744073709551615u);
  EXPECT_EQ(get("u128").type, Type::kUint128);
  EXPECT_EQ(get("u128").uint, 18446744073709551615u);
  EXPECT_EQ(get("u128").high, 18446744073709551615u);
  EXPECT_EQ(get("i32").type, Type::kInt32);
  EXPECT_EQ(get("i32").int32, -2147483647 - 1);
  EXPECT_EQ(get("dbl").type, Type::kDouble);
  EXPECT_DOUBLE_EQ(get("dbl").number, 3.14159265358979);
  EXPECT_EQ(get("flt").type, Type::kFloat);
  EXPECT_EQ(get("flt").number, 1.5);
  EXPECT_EQ(get("yes").type, Type::kBoolean);
  EXPECT_EQ(get("yes").uint, 1u);
  EXPECT_EQ(get("no").uint, 0u);
  ASSERT_EQ(get("list").items.size(), 4u);
  EXPECT_EQ(get("list").items[2].uint, 70000u);
  EXPECT_EQ(get("list").items[3].uint, 4294967295u);

  // The second network shares the nested map; the writer stores it once and points at it.
  auto second = r->lookup(ip("203.0.114.1"));
  ASSERT_TRUE(second.ok() && second->found);
  EXPECT_NE(second->offset, rec->offset);
  for (const Record& at : {*rec, *second}) {
    auto deep = r->findString(at, {"nested", "inner", "deep"});
    ASSERT_TRUE(deep.ok()) << deep.error().message();
    EXPECT_EQ(deep->value_or("<none>"), "shared value");
  }
  // Paths through arrays, and paths that miss.
  auto item = r->find(*rec, {"list", 1});
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_EQ((*item)->uint, 300u);
  for (auto missing : {r->find(*rec, {"list", 4}), r->find(*rec, {"nope"}), r->find(*rec, {"text", "x"}),
                       r->find(*rec, {"nested", 0}), r->find(*rec, {"list", "x"})}) {
    ASSERT_TRUE(missing.ok()) << missing.error().message();
    EXPECT_FALSE(missing->has_value());
  }
  auto notString = r->findString(*rec, {"u16"});
  ASSERT_TRUE(notString.ok());
  EXPECT_FALSE(notString->has_value());
}

TEST(MmdbReader, EncodingEdgesTheWriterDoesNotProduce) {
  // Size fields at exactly 285 and 65821 bytes, every pointer width, a map key behind a pointer, byte
  // strings, an int32 of fewer than four bytes (which carries no sign), an empty integer, a boolean and a
  // uint128 of fewer than nine bytes.
  constexpr std::uint32_t kTwoByteTarget = 100000;  // needs a 2-byte pointer (2048 and above)
  constexpr std::uint32_t kKeyTarget = 100100;
  constexpr std::uint32_t kThreeByteTarget = 600000;  // needs a 3-byte pointer (526336 and above)
  std::string data = mapOf(9);
  data += str("s285") + str(std::string(285, 'x'));
  data += str("s65821") + str(std::string(65821, 'y'));
  data += str("bytes") + ctrl(4, 3) + std::string("\x00\xFF\x01", 3);
  data += str("i24") + ctrl(8, 3) + std::string("\xFF\xFF\xFF", 3);
  data += str("u0") + ctrl(6, 0);
  data += str("t") + ctrl(14, 1);
  data += str("u128") + ctrl(10, 3) + std::string("\x01\x02\x03", 3);
  // Offset 1 holds the first key, right after the map's one control byte.
  const std::string pointers = ptr(kTwoByteTarget) + ptr(kThreeByteTarget) + ptr(1);
  ASSERT_EQ(pointers.size(), 3u + 4u + 2u);
  data += str("ptrs") + arrayOf(3) + pointers;
  data += ptr(kKeyTarget) + str("v");
  ASSERT_LT(data.size(), kTwoByteTarget);
  const auto place = [&data](std::uint32_t at, const std::string& value) {
    data.resize(at, '\0');
    data += value;
  };
  place(kTwoByteTarget, str("two-byte target"));
  place(kKeyTarget, str("pointed-key"));
  place(kThreeByteTarget, str("three-byte target"));

  const std::string bytes = oneValue(data).bytes();
  auto r = Reader::openBytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto rec = r->lookup(ip("1.2.3.4"));
  ASSERT_TRUE(rec.ok() && rec->found);
  auto v = r->decode(*rec);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->keys.size(), 9u);
  ASSERT_EQ(v->items.size(), 9u);
  EXPECT_EQ(v->find("s285")->bytes, std::string(285, 'x'));
  EXPECT_EQ(v->find("s65821")->bytes, std::string(65821, 'y'));
  EXPECT_EQ(v->find("bytes")->type, Type::kBytes);
  EXPECT_EQ(v->find("bytes")->bytes, std::string("\x00\xFF\x01", 3));
  EXPECT_EQ(v->find("i24")->int32, 0xFFFFFF);
  EXPECT_EQ(v->find("u0")->uint, 0u);
  EXPECT_EQ(v->find("t")->uint, 1u);
  EXPECT_EQ(v->find("u128")->uint, 0x010203u);
  EXPECT_EQ(v->find("u128")->high, 0u);
  const Value* ptrs = v->find("ptrs");
  ASSERT_NE(ptrs, nullptr);
  ASSERT_EQ(ptrs->items.size(), 3u);
  EXPECT_EQ(ptrs->items[0].bytes, "two-byte target");
  EXPECT_EQ(ptrs->items[1].bytes, "three-byte target");
  EXPECT_EQ(ptrs->items[2].bytes, "s285");
  ASSERT_NE(v->find("pointed-key"), nullptr);
  EXPECT_EQ(v->find("pointed-key")->bytes, "v");
  // Paths skip over every one of these without decoding them.
  auto last = r->findString(*rec, {"pointed-key"});
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->value_or("<none>"), "v");
  auto viaArray = r->findString(*rec, {"ptrs", 1});
  ASSERT_TRUE(viaArray.ok()) << viaArray.error().message();
  EXPECT_EQ(viaArray->value_or("<none>"), "three-byte target");

  // A four-byte pointer ignores the three low bits of its control byte.
  const std::string four = mapOf(1) + str("k") + std::string("\x3F\x00\x00\x00\x08", 5) + str("far");
  ASSERT_EQ(four.substr(8), str("far"));
  const std::string fourBytes = oneValue(four).bytes();
  auto fr = Reader::openBytes(fourBytes);
  ASSERT_TRUE(fr.ok()) << fr.error().message();
  auto frec = fr->lookup(ip("1.2.3.4"));
  ASSERT_TRUE(frec.ok() && frec->found);
  auto fv = fr->findString(*frec, {"k"});
  ASSERT_TRUE(fv.ok()) << fv.error().message();
  EXPECT_EQ(fv->value_or("<none>"), "far");
}

TEST(MmdbReader, RejectsBrokenData) {
  struct Case {
    const char* name;
    std::string data;
    const char* error;  // part of the decode error
  };
  std::string deepArrays;
  for (int i = 0; i < 40; ++i)
    deepArrays += arrayOf(1);
  deepArrays += str("bottom");
  // Twenty levels of four pointers each to the level below: 4^20 values from about 200 bytes. Offset 0
  // points to the top level; the leaf string follows, then the levels.
  const std::string leaf = str("leaf");
  std::string bomb;
  std::uint32_t below = 2;  // the leaf, after the 2-byte pointer to the top
  std::string levels;
  for (int level = 0; level < 20; ++level) {
    const auto start = static_cast<std::uint32_t>(2 + leaf.size() + levels.size());
    levels += arrayOf(4);
    for (int i = 0; i < 4; ++i)
      levels += ptr(below);
    below = start;
  }
  bomb = ptr(below) + leaf + levels;
  ASSERT_EQ(ptr(below).size(), 2u);
  ASSERT_LT(bomb.size(), 256u);

  const std::vector<Case> cases = {
      {"pointer loop", mapOf(1) + str("k") + ptr(0), "nested too deeply"},
      {"nesting without pointers", deepArrays, "nested too deeply"},
      {"shared pointers", bomb, "value too large to decode"},
      {"pointer to a pointer", ptr(2) + ptr(0), "pointer to a pointer"},
      {"pointer past the end", ptr(1000), "pointer past the end"},
      {"truncated pointer", std::string("\x28\x00", 2), "truncated pointer"},
      {"string past the end", ctrl(2, 10) + "abc", "string past the end"},
      {"long string past the end", ctrl(2, 70000) + "abc", "string past the end"},
      {"truncated size", std::string("\x5F\x00", 2), "truncated size"},
      {"truncated extended type", std::string("\x01", 1), "truncated extended type"},
      {"extended type 0", std::string("\x01\x00", 2), "unknown extended type 0"},
      {"extended type 9 (type 16)", std::string("\x01\x09", 2), "unknown extended type 9"},
      {"data cache container", ctrl(12, 0), "type 12 is not allowed"},
      {"end marker", ctrl(13, 0), "type 13 is not allowed"},
      {"uint16 of three bytes", ctrl(5, 3) + "abc", "integer of 3 bytes"},
      {"uint32 of five bytes", ctrl(6, 5) + "abcde", "integer of 5 bytes"},
      {"int32 of five bytes", ctrl(8, 5) + "abcde", "integer of 5 bytes"},
      {"uint64 of nine bytes", ctrl(9, 9) + "abcdefghi", "integer of 9 bytes"},
      {"uint128 of seventeen bytes", ctrl(10, 17) + std::string(17, 'a'), "integer of 17 bytes"},
      {"truncated integer", ctrl(6, 4) + "ab", "truncated integer"},
      {"double of four bytes", ctrl(3, 4) + "abcd", "double of a size other than 8"},
      {"truncated double", ctrl(3, 8) + "abcd", "truncated double"},
      {"float of eight bytes", ctrl(15, 8) + "abcdefgh", "float of a size other than 4"},
      {"truncated float", ctrl(15, 4) + "ab", "truncated float"},
      {"boolean of two", ctrl(14, 2), "boolean other than 0 or 1"},
      {"map larger than the data", mapOf(16777215) + str("k"), "map larger than the section"},
      {"array larger than the data", arrayOf(100000) + str("k"), "array larger than the section"},
      {"map key not a string", mapOf(1) + u16(7) + str("v"), "map key is not a string"},
      {"map key pointing at a map", mapOf(1) + ptr(0) + str("v"), "map key is not a string"},
      {"map cut short", mapOf(2) + str("k") + str("v") + str("k2"), "offset past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = oneValue(c.data).bytes();
    auto r = Reader::openBytes(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto rec = r->lookup(ip("1.2.3.4"));
    ASSERT_TRUE(rec.ok() && rec->found);
    auto v = r->decode(*rec);
    ASSERT_FALSE(v.ok());
    EXPECT_THAT(v.error().message(), HasSubstr("invalid MaxMind DB data at offset "));
    EXPECT_THAT(v.error().message(), HasSubstr(c.error));
    // Following a path through the same bytes fails the same way instead of reading outside.
    auto path = r->find(*rec, {"k", 0, "x"});
    if (path.ok()) {
      EXPECT_FALSE(path->has_value());
    } else {
      EXPECT_THAT(path.error().message(), HasSubstr("invalid MaxMind DB data at offset "));
    }
  }
}

TEST(MmdbReader, RejectsBrokenFiles) {
  Crafted ok = oneValue(str("v"));
  ASSERT_TRUE(Reader::openBytes(ok.bytes()).ok());

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const auto withMeta = [&](std::string meta) {
    Crafted c = ok;
    c.metadata = std::move(meta);
    return c.bytes();
  };
  // Whatever follows the metadata map is ignored, but the marker must be near the end to be found.
  const std::string farMarker = ok.bytes() + std::string(kMetadataSearchWindow, 'z');
  const std::vector<Case> cases = {
      {"empty", "", "metadata section not found"},
      {"no marker", std::string(5000, 'x'), "metadata section not found"},
      {"marker beyond the search window", farMarker, "metadata section not found"},
      {"metadata not a map", withMeta(str("x")), "metadata is not a map"},
      {"metadata cut short", withMeta(mapOf(4) + str("node_count")), "metadata:"},
      {"no record size",
       withMeta(mapOf(3) + str("node_count") + u32(1) + str("ip_version") + u16(4) +
                str("binary_format_major_version") + u16(2)),
       "lacks a required member"},
      {"record size as text",
       withMeta(mapOf(4) + str("node_count") + u32(1) + str("record_size") + str("24") + str("ip_version") +
                u16(4) + str("binary_format_major_version") + u16(2)),
       "lacks a required member"},
      {"record size 20", withMeta(metadataMap(1, 20, 4)), "unsupported record size 20"},
      {"IP version 5", withMeta(metadataMap(1, 24, 5)), "unsupported IP version 5"},
      {"format version 3", withMeta(metadataMap(1, 24, 4, 3)), "unsupported format version 3"},
      {"no nodes", withMeta(metadataMap(0, 24, 4)), "node count 0 out of range"},
      {"tree larger than the file", withMeta(metadataMap(1000, 24, 4)), "does not fit"},
      {"tree of the largest node count", withMeta(metadataMap(0xFFFFFFFF, 32, 6)), "does not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reader::openBytes(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("invalid MaxMind DB: "));
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
}

TEST(MmdbReader, TreeRecordsOutOfBounds) {
  struct Case {
    const char* name;
    unsigned recordSize;
    unsigned ipVersion;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes;
    const char* address;
    const char* error;  // empty: found at data offset 0
  };
  // Record values above 2^24 have their top bits apart from the rest (28-bit) or in a fourth byte
  // (32-bit): the left record is the good one, the right one has a top bit set and so points far away.
  const std::vector<Case> cases = {
      {"28-bit left", 28, 4, {{17, (1u << 24) | 17}}, "1.0.0.0", ""},
      {"28-bit right", 28, 4, {{17, (1u << 24) | 17}}, "200.0.0.0", "points outside the data section"},
      {"28-bit right nibble", 28, 4, {{(1u << 27) | 17, 17}}, "200.0.0.0", ""},
      {"28-bit left nibble", 28, 4, {{(1u << 27) | 17, 17}}, "1.0.0.0", "points outside the data section"},
      {"32-bit left", 32, 4, {{17, (1u << 24) | 17}}, "1.0.0.0", ""},
      {"32-bit right", 32, 4, {{17, (1u << 24) | 17}}, "200.0.0.0", "points outside the data section"},
      {"24-bit largest", 24, 4, {{17, 0xFFFFFF}}, "200.0.0.0", "points outside the data section"},
      {"into the separator", 24, 4, {{17, 1 + 15}}, "200.0.0.0", "points outside the data section"},
      {"tree without leaves", 24, 4, {{0, 0}}, "1.0.0.0", "search tree ends without a record"},
      {"IPv6 tree without leaves, IPv4 address",
       24,
       6,
       {{0, 0}},
       "1.0.0.0",
       "search tree ends without a record"},
      {"IPv6 tree without leaves", 24, 6, {{0, 0}}, "2001:db8::1", "search tree ends without a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crafted db;
    db.recordSize = c.recordSize;
    db.ipVersion = c.ipVersion;
    db.nodes = c.nodes;
    db.data = str("value");
    const std::string bytes = db.bytes();
    auto r = Reader::openBytes(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto rec = r->lookup(ip(c.address));
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(rec.ok()) << rec.error().message();
      ASSERT_TRUE(rec->found);
      EXPECT_EQ(rec->offset, 0u);
      EXPECT_EQ(rec->prefixLength, 1u);
      auto v = r->decode(*rec);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->bytes, "value");
    } else {
      ASSERT_FALSE(rec.ok());
      EXPECT_THAT(rec.error().message(), HasSubstr(c.error));
    }
  }
}

// Cut files, each in a buffer of exactly its size so the sanitizer sees any read past the end.
TEST(MmdbReader, TruncatedFilesNeverReadOutside) {
  const auto lookAround = [](const Reader& r) {
    for (const char* a : {"8.8.8.8", "1.1.1.1", "1.2.3.200", "10.1.1.1", "2001:db8::1", "2001:db8:1::1"}) {
      auto rec = r.lookup(ip(a));
      if (!rec.ok() || !rec->found) continue;
      (void)r.decode(*rec);
      (void)r.find(*rec, {"subdivisions", 0, "names", "en"});
    }
  };
  for (const char* name : {"city.mmdb", "tree-28.mmdb", "tree-v4.mmdb"}) {
    SCOPED_TRACE(name);
    const std::string whole = fixtureBytes(name);
    ASSERT_FALSE(whole.empty());
    // Every cut from the end takes part of the metadata with it, so only the whole file opens.
    std::size_t opened = 0;
    for (std::size_t len = 0; len <= whole.size(); ++len) {
      const std::vector<char> exact(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
      auto r = Reader::openBytes(std::string_view(exact.data(), exact.size()));
      if (!r.ok()) continue;
      ++opened;
      lookAround(*r);
    }
    EXPECT_EQ(opened, 1u);

    // The tree and data cut short under intact metadata: opens once the tree fits, and every lookup
    // then either finds what is left or reports the damage.
    const std::size_t marker = whole.rfind(kMarker);
    ASSERT_NE(marker, std::string::npos);
    std::size_t cutOpened = 0;
    for (std::size_t len = 0; len < marker; ++len) {
      const std::string cut = whole.substr(0, len) + whole.substr(marker);
      const std::vector<char> exact(cut.begin(), cut.end());
      auto r = Reader::openBytes(std::string_view(exact.data(), exact.size()));
      if (!r.ok()) {
        EXPECT_THAT(r.error().message(), HasSubstr("does not fit"));
        continue;
      }
      ++cutOpened;
      lookAround(*r);
    }
    EXPECT_GT(cutOpened, 0u);
  }
}

TEST(MmdbReader, OpensFilesAndRefusesWhatIsNotOne) {
  qrl::testing::TempHome home;
  const auto dir = home.root();
  const std::string bytes = fixtureBytes("tree-24.mmdb");
  qrl::testing::writeFile(dir / "db.mmdb", bytes);
  qrl::testing::writeFile(dir / "empty.mmdb", "");
  qrl::testing::writeFile(dir / "page.mmdb", "<html><body>Not Found</body></html>");

  auto r = Reader::openFile(dir / "db.mmdb");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(treeValue(*r, "2001:db8:1::1"), 5);
  // The mapped file reads the same as the bytes in memory.
  auto mem = Reader::openBytes(bytes);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(r->metadata().nodeCount, mem->metadata().nodeCount);
  EXPECT_EQ(r->dataSectionSize(), mem->dataSectionSize());

  // Moving keeps the mapping alive in the new owner and leaves the old one closed.
  Reader moved = std::move(*r);
  EXPECT_FALSE(r->isOpen());  // NOLINT(bugprone-use-after-move): a moved-from reader is closed
  EXPECT_EQ(treeValue(moved, "10.0.0.1"), 3);
  EXPECT_FALSE(r->lookup(ip("10.0.0.1")).ok());
  ASSERT_TRUE(moved.close().ok());
  EXPECT_FALSE(moved.isOpen());
  EXPECT_FALSE(moved.lookup(ip("10.0.0.1")).ok());
  EXPECT_TRUE(moved.close().ok());  // closing twice is harmless

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", dir / "none.mmdb", "open " + (dir / "none.mmdb").string() + ": no such file or directory"},
      {"folder", dir, "read " + dir.string() + ": is a directory"},
      {"empty", dir / "empty.mmdb", "invalid MaxMind DB: empty file"},
      {"not a database", dir / "page.mmdb", "invalid MaxMind DB: metadata section not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Reader::openFile(c.path);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qrl::geo::mmdb

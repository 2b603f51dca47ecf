#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_doc.h"
#include "service/report.h"
#include "update/first_scan.h"
#include "update/update_check.h"

namespace qrl::service {
namespace {

using namespace std::string_literals;

// A report as the program sends it, with every value distinct so a field read into the wrong member
// shows.
SortedJson validReport() {
  return SortedJson{{"device_id", "0123456789abcdef0123456789abcdef"},
                    {"version", "0.1.14"},
                    {"os", "linux"},
                    {"attempt", 2},
                    {"artifact_err", "catalogue: fetch: timeout"},
                    {"sources", 120},
                    {"sources_ok", 97},
                    {"scraped", 45000},
                    {"tested", 44000},
                    {"alive", 812},
                    {"public_ip", true},
                    {"stopped", false},
                    {"seconds", 601},
                    {"prior_data", true}};
}

FirstScanReport expectedReport() {
  FirstScanReport r;
  r.deviceId = "0123456789abcdef0123456789abcdef";
  r.version = "0.1.14";
  r.os = "linux";
  r.attempt = 2;
  r.artifactErr = "catalogue: fetch: timeout";
  r.sources = 120;
  r.sourcesOk = 97;
  r.scraped = 45000;
  r.tested = 44000;
  r.alive = 812;
  r.publicIp = true;
  r.stopped = false;
  r.seconds = 601;
  r.priorData = true;
  return r;
}

enum class Kind { kText, kCount, kFlag };

struct Key {
  const char* name;
  Kind kind;
};

constexpr Key kKeys[] = {
    {"device_id", Kind::kText},   {"version", Kind::kText},      {"os", Kind::kText},
    {"attempt", Kind::kCount},    {"artifact_err", Kind::kText}, {"sources", Kind::kCount},
    {"sources_ok", Kind::kCount}, {"scraped", Kind::kCount},     {"tested", Kind::kCount},
    {"alive", Kind::kCount},      {"public_ip", Kind::kFlag},    {"stopped", Kind::kFlag},
    {"seconds", Kind::kCount},    {"prior_data", Kind::kFlag},
};

std::string errorOf(const std::string& body) {
  const auto got = decodeReport(body);
  return got.ok() ? std::string("(accepted)") : got.error().message();
}

TEST(DecodeReport, ReadsEveryMember) {
  const auto got = decodeReport(validReport().dump());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, expectedReport());

  // The other value of each flag, zero counts and an empty error: none of them is taken for missing.
  SortedJson other = validReport();
  other["public_ip"] = false;
  other["stopped"] = true;
  other["prior_data"] = false;
  other["alive"] = 0;
  other["artifact_err"] = "";
  const auto second = decodeReport(other.dump());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->publicIp);
  EXPECT_TRUE(second->stopped);
  EXPECT_FALSE(second->priorData);
  EXPECT_EQ(second->alive, 0);
  EXPECT_EQ(second->artifactErr, "");
}

TEST(DecodeReport, RefusesEachMissingMember) {
  for (const Key& key : kKeys) {
    SortedJson body = validReport();
    body.erase(key.name);
    EXPECT_EQ(errorOf(body.dump()), std::string("report: missing \"") + key.name + "\"");
    body[key.name] = nullptr;
    EXPECT_EQ(errorOf(body.dump()), std::string("report: missing \"") + key.name + "\"") << "null";
  }
}

// Every member given every JSON type but its own.
TEST(DecodeReport, RefusesEachMemberOfAnotherType) {
  const std::vector<std::pair<const char*, SortedJson>> values = {
      {"text", "7"},
      {"integer", 7},
      {"fraction", 7.5},
      {"whole fraction", 7.0},
      {"true", true},
      {"false", false},
      {"array", {1, 2}},
      {"object", SortedJson::object()},
      {"empty array", SortedJson::array()},
  };
  for (const Key& key : kKeys) {
    for (const auto& [what, value] : values) {
      const bool fits = (key.kind == Kind::kText && value.is_string()) ||
                        (key.kind == Kind::kCount && value.is_number_integer()) ||
                        (key.kind == Kind::kFlag && value.is_boolean());
      if (fits) continue;
      SortedJson body = validReport();
      body[key.name] = value;
      const char* fault = key.kind == Kind::kText    ? "is not a string"
                          : key.kind == Kind::kCount ? "is not an integer"
                                                     : "is not true or false";
      EXPECT_EQ(errorOf(body.dump()), std::string("report: \"") + key.name + "\" " + fault) << what;
    }
  }
}

TEST(DecodeReport, CountsAreWholeNonNegativeAndWithinInt64) {
  const std::string prefix =
      R"({"device_id":"0123456789abcdef0123456789abcdef","version":"1","os":"linux",)"
      R"("attempt":1,"artifact_err":"","sources":1,"sources_ok":1,"scraped":1,"tested":1,)"
      R"("public_ip":false,"stopped":false,"seconds":1,"prior_data":false,"alive":)";
  struct Case {
    const char* alive;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"0", nullptr},
      {"-0", nullptr},
      {"9223372036854775807", nullptr},
      {"9223372036854775808", "report: \"alive\" is out of range"},
      {"18446744073709551615", "report: \"alive\" is out of range"},
      {"18446744073709551616", "report: \"alive\" is not an integer"},  // beyond uint64: read as a fraction
      {"-1", "report: \"alive\" is negative"},
      {"-9223372036854775808", "report: \"alive\" is negative"},
      {"1e2", "report: \"alive\" is not an integer"},
      {"1.5", "report: \"alive\" is not an integer"},
      {"\"5\"", "report: \"alive\" is not an integer"},
  };
  for (const Case& c : cases) {
    const auto got = decodeReport(prefix + c.alive + "}");
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.alive << ": " << got.error().message();
      EXPECT_EQ(std::to_string(got->alive), std::string(c.alive) == "-0" ? "0" : c.alive);
    } else {
      ASSERT_FALSE(got.ok()) << c.alive;
      EXPECT_EQ(got.error().message(), c.error) << c.alive;
    }
  }
}

TEST(DecodeReport, DeviceIdIsThirtyTwoLowerCaseHexCharacters) {
  const std::string fault = "report: \"device_id\" is not 32 lower-case hexadecimal characters";
  for (const char* id : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                         "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg",
                         "0123456789abcdef 123456789abcdef", "0123456789abcdef0123456789abcd\xc3\xa9"}) {
    SortedJson body = validReport();
    body["device_id"] = id;
    EXPECT_EQ(errorOf(body.dump()), fault) << id;
  }
  // A NUL inside is a character like any other, and not a hex one.
  EXPECT_EQ(errorOf(R"({"device_id":"0123456789abcdef0123456789abcde\u0000"})"), fault);
}

TEST(DecodeReport, RefusesWhatIsNotOneBoundedObject) {
  const std::string valid = validReport().dump();
  std::string deep = R"({"device_id":"0123456789abcdef0123456789abcdef","x":)";
  deep += std::string(8, '[') + std::string(8, ']') + "}";
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"", "report: invalid character in JSON document"},
      {valid.substr(0, valid.size() - 1), "report: invalid character in JSON document"},
      {valid + "x", "report: invalid character in JSON document"},
      {"[" + valid + "]", "report: not a JSON object"},
      {"\"report\"", "report: not a JSON object"},
      {"17", "report: not a JSON object"},
      {"null", "report: not a JSON object"},
      // Nine levels, counting the report itself.
      {deep, "report: exceeded max depth"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.body), c.error) << c.body.substr(0, 60);
  }
}

// The size bound is on the body as received: exactly at the bound it is read, one byte past it is not.
TEST(DecodeReport, SizeBound) {
  SortedJson body = validReport();
  body["padding"] = "";
  const std::size_t base = body.dump().size();
  body["padding"] = std::string(kMaxReportBytes - base, 'p');
  const std::string atBound = body.dump();
  ASSERT_EQ(atBound.size(), kMaxReportBytes);
  EXPECT_TRUE(decodeReport(atBound).ok());
  body["padding"] = std::string(kMaxReportBytes - base + 1, 'p');
  EXPECT_EQ(errorOf(body.dump()), "report: JSON document exceeds 8192 bytes");
}

TEST(DecodeReport, IgnoresUnknownMembers) {
  SortedJson body = validReport();
  body["build"] = {{"nested", {1, 2, {{"deeper", nullptr}}}}};
  body["ALIVE"] = "not this one";
  body["zzz"] = nullptr;
  body["deep"] = SortedJson::parse("[[[[[[[]]]]]]]");  // eight levels with the report: the most allowed
  const auto got = decodeReport(body.dump());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, expectedReport());
}

// A repeated key: the last one counts, every time, whichever of them is the faulty one.
TEST(DecodeReport, RepeatedKeysTakeTheLast) {
  std::string body = validReport().dump();
  body.pop_back();
  const auto later = decodeReport(body + R"(,"alive":3})");
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later->alive, 3);
  EXPECT_EQ(errorOf(body + R"(,"alive":"3"})"), "report: \"alive\" is not an integer");
  const std::string faultyFirst = R"({"alive":-4,)" + validReport().dump().substr(1);
  const auto fixed = decodeReport(faultyFirst);
  ASSERT_TRUE(fixed.ok()) << fixed.error().message();
  EXPECT_EQ(fixed->alive, 812);
}

// With several faults, the one named is the first in the report's member order.
TEST(DecodeReport, NamesTheFirstFault) {
  SortedJson body = validReport();
  body["seconds"] = "long";
  body.erase("version");
  body["attempt"] = -1;
  EXPECT_EQ(errorOf(body.dump()), "report: missing \"version\"");
  body["version"] = "0.1.14";
  EXPECT_EQ(errorOf(body.dump()), "report: \"attempt\" is negative");
}

TEST(DecodeReport, TextsKeepEscapedCharacters) {
  SortedJson body = validReport();
  const std::string awkward = "quote \" backslash \\ nul \0 end <&>"s;
  body["artifact_err"] = awkward;
  body["os"] =
      "d\xc3\xa9"
      "bian";
  const auto got = decodeReport(body.dump());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->artifactErr, awkward);
  EXPECT_EQ(got->os,
            "d\xc3\xa9"
            "bian");
  // Invalid UTF-8 inside a text is a fault of the document.
  std::string raw = validReport().dump();
  raw.replace(raw.find("linux"), 5, "lin\xffx");
  EXPECT_EQ(errorOf(raw), "report: invalid character in JSON document");
}

}  // namespace
}  // namespace qrl::service

// The program's own report, as its first scan sends it, is what the service takes: the two sides of the
// report can never drift apart unnoticed.
namespace qrl::service {
namespace {

TEST(ReportFromTheProgram, DecodesToTheFactsItWasMadeFrom) {
  update::ScanFacts facts;
  facts.startedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  facts.priorData = true;
  facts.catalogueError = "fetch artifact https://api.quorrel.app/curated.json: status 503";
  facts.sources = 9;
  facts.sourcesOk = 7;
  facts.scraped = 812;
  facts.tested = 800;
  facts.alive = 41;
  facts.publicIP = true;
  facts.stopped = false;
  const auto now = facts.startedAt + std::chrono::seconds(95);
  const std::string id = update::deviceId();
  auto report = decodeReport(jsonCompact(update::reportPayload(id, 2, facts, now)));
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->deviceId, id);
  EXPECT_EQ(report->version, update::kAppVersion);
  EXPECT_EQ(report->attempt, 2);
  EXPECT_EQ(report->artifactErr, facts.catalogueError);
  EXPECT_EQ(report->sources, 9);
  EXPECT_EQ(report->sourcesOk, 7);
  EXPECT_EQ(report->scraped, 812);
  EXPECT_EQ(report->tested, 800);
  EXPECT_EQ(report->alive, 41);
  EXPECT_TRUE(report->publicIp);
  EXPECT_FALSE(report->stopped);
  EXPECT_EQ(report->seconds, 95);
  EXPECT_TRUE(report->priorData);
}

}  // namespace
}  // namespace qrl::service

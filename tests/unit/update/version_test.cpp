#include "update/version.h"

#include <gtest/gtest.h>

#include "update/update_check.h"

namespace qrl::update {
namespace {

TEST(Version, NewerComparisons) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.15", "0.1.14", true},
      {"0.2.0", "0.1.14", true},
      {"1.0", "0.1.14", true},
      {"0.1.14", "0.1.14", false},
      {"0.1.13", "0.1.14", false},
      {"0.1.9", "0.1.14", false},  // numeric, not text order
      {"0.1.14.1", "0.1.14", true},
      {"0.1.14.0", "0.1.14", true},  // more components wins on a common prefix
      {"0.1.14", "0.1.14.0", false},
      {"v0.2.0-beta", "0.1.14", true},  // prefix dropped, suffix cut
      {"V0.2.0", "0.1.14", true},
      {"vV0.2.0", "0.1.14", true},  // one "v", then one "V"
      {"Vv0.2.0", "0.1.14", false},
      {"  0.2.0+build7 ", "0.1.14", true},
      {"0.2.0 final", "0.1.14", true},
      {"0.1.x", "0.1.14", false},
      {"0..2", "0.1.14", false},
      {"", "0.1.14", false},
      {"v", "0.1.14", false},
      {"-1.0", "0.1.14", false},
      {"0.2.0", "garbage", false},
      {"18446744073709551615.0", "0.1.14", true},  // the largest piece that fits
      // A piece beyond 64 bits makes the version unparsable; it must never wrap into a small number.
      {"18446744073709551616.0", "0.1.14", false},
      {"18446744073709551617.0", "0.1.14", false},  // would wrap to 1.0
      {"99999999999999999999999", "0.1.14", false},
      {"2.0", "18446744073709551617", false},  // an unparsable current version: nothing is newer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNewerVersion(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  }
}

TEST(Version, ParsesPieces) {
  EXPECT_EQ(parseVersion(" v1.2.3-rc.1 "), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(parseVersion("1. 2"));  // cut at the space, leaving an empty piece
  EXPECT_FALSE(parseVersion("1.2.+3"));
  EXPECT_FALSE(parseVersion("1.-2"));
}

TEST(Manifest, ReadsAnswers) {
  struct Case {
    const char* body;
    const char* latest;
    bool available;
    const char* err;
  };
  const Case cases[] = {
      {R"({"version":"0.2.0","url":" https://quorrel.app/dl ","notes":" fixes ","mandatory":true})", "0.2.0",
       true, ""},
      {R"({"version":"0.1.14"})", "0.1.14", false, ""},
      {R"({"version":" v0.2.0-beta ","extra":[1,2]})", "v0.2.0-beta", true, ""},
      {R"({"version":"0.1.x"})", "0.1.x", false, ""},
      {R"({"version":"   "})", "", false, "update check: manifest missing version"},
      {R"({"url":"https://x.example/"})", "", false, "update check: manifest missing version"},
      {"not json", "", false, "update check: bad manifest: invalid character in JSON document"},
      {R"({"version":7})", "", false, "update check: bad manifest: cannot decode member \"version\""},
      {R"(["0.2.0"])", "", false, "update check: bad manifest: not a JSON object"},
  };
  for (const Case& c : cases) {
    const CheckUpdateResult r = readManifest(c.body);
    EXPECT_EQ(r.Current, "0.1.14");
    EXPECT_EQ(r.Latest, c.latest) << c.body;
    EXPECT_EQ(r.Available, c.available) << c.body;
    EXPECT_EQ(r.Err, c.err) << c.body;
  }
  const CheckUpdateResult full = readManifest(cases[0].body);
  EXPECT_EQ(full.URL, "https://quorrel.app/dl");
  EXPECT_EQ(full.Notes, "fixes");
  EXPECT_TRUE(full.Mandatory);
  EXPECT_EQ(checkUpdateResultToJson(full).dump(),
            R"({"current":"0.1.14","latest":"0.2.0","available":true,"url":"https://quorrel.app/dl",)"
            R"("notes":"fixes","mandatory":true})");
  EXPECT_EQ(checkUpdateResultToJson(readManifest("[")).dump(),
            R"({"current":"0.1.14","latest":"","available":false,"mandatory":false,)"
            R"("err":"update check: bad manifest: invalid character in JSON document"})");
}

TEST(Manifest, ManifestAddress) {
  EXPECT_EQ(manifestURL(""), kDefaultManifestURL);
  EXPECT_EQ(manifestURL("  "), kDefaultManifestURL);
  EXPECT_EQ(manifestURL(" https://mirror.example/a.json "), "https://mirror.example/a.json");
}

TEST(ApplyUpdate, OpensOnlyWebPagesOfASuccessfulCheck) {
  const std::string manifest = "https://api.quorrel.app/appcast.json";
  struct Case {
    const char* body;
    const char* opened;
  };
  const Case cases[] = {
      {R"({"version":"0.2.0","url":"https://quorrel.app/download"})", "https://quorrel.app/download"},
      {R"({"version":"0.2.0","url":"HTTP://quorrel.app/d"})", "HTTP://quorrel.app/d"},
      {R"({"version":"0.2.0"})", "https://api.quorrel.app/appcast.json"},
      {R"j({"version":"0.2.0","url":"javascript:alert(1)"})j", ""},
      {R"({"version":"0.2.0","url":"file:///etc/passwd"})", ""},
      {R"({"version":"0.2.0","url":"https://a.example/\nx"})", ""},
      {R"({"version":"0.2.0","url":"https://"})", ""},
      {R"({"version":"0.2.0","url":"mailto:a@b.example"})", ""},
      // A failed check opens nothing, not even the manifest's own address.
      {R"({"nothing":1})", ""},
      {"<html>", ""},
  };
  for (const Case& c : cases) {
    const ApplyUpdateAnswer answer = applyUpdateAnswer(readManifest(c.body), manifest);
    EXPECT_EQ(answer.url, c.opened) << c.body;
    EXPECT_EQ(answer.message,
              "Automatic install is coming soon. Opening the download page to update manually.");
  }
}

}  // namespace
}  // namespace qrl::update

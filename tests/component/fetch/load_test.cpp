// Downloading the catalogue from loopback servers.
#include "catalog/load.h"

#include <gtest/gtest.h>

#include "base/gzip.h"
#include "net/outbound_policy.h"
#include "support/http_server.h"

namespace qrl::catalog {
namespace {

using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::TestHttpServer;

// Serves a small catalogue from a loopback server in several shapes and checks what LoadURL makes
// of each. Plain JSON and gzip bytes are both accepted at the address itself, and a failed first
// attempt leads to a second one at the same address with ".gz" appended. When both fail, the error
// names the first address. The fixture allows the server's port before each test and clears the
// allowance afterwards, because that list is shared beyond one test.
const std::string kCatalogue = R"({"schema_version": 1, "generated_at": "2026-12-01T00:00:00Z",
  "sources": [{"id": 1, "url": "https://a.example/", "parser_kind": "raw_txt", "status": "active"}]})";

class LoadURLTest : public ::testing::Test {
 protected:
  // The server is a member, so it is built before SetUp runs and its port is already known here.
  void SetUp() override { net::allowEndpointForTesting(*net::IpAddress::parse("127.0.0.1"), server.port()); }
  void TearDown() override { net::clearAllowedEndpointsForTesting(); }
  TestHttpServer server;
};

TEST_F(LoadURLTest, PlainGzipAndFallback) {
  server.route("/plain.json", [](const HttpExchange& x) {
    EXPECT_EQ(x.headers.at("user-agent"), "Quorrel/0.1");
    return HttpReply{200, {}, kCatalogue};
  });
  server.route("/packed.json", [](const HttpExchange&) {
    // Neither the path nor a header says that this body is packed, so it has to be recognised from
    // its bytes.
    return HttpReply{200, {}, gzipCompress(kCatalogue)};
  });
  server.route("/fallback.json", [](const HttpExchange&) { return HttpReply{404, {}, "not here"}; });
  server.route("/fallback.json.gz", [](const HttpExchange&) {
    return HttpReply{200, {}, gzipCompress(kCatalogue)};
  });
  for (const char* path : {"/plain.json", "/packed.json", "/fallback.json"}) {
    auto a = LoadURL(server.url(path));
    ASSERT_TRUE(a.ok()) << path << ": " << a.error().message();
    EXPECT_EQ(a->Sources.size(), 1u);
  }
  EXPECT_EQ(server.hits("/plain.json.gz"), 0u);
  // The 404 leads to one request for the packed name, whereas the two addresses that decoded at
  // once needed none.
  EXPECT_EQ(server.hits("/fallback.json.gz"), 1u);
}

TEST_F(LoadURLTest, FailuresNameTheFirstAttempt) {
  server.route("/missing.json", [](const HttpExchange&) { return HttpReply{404, {}, ""}; });
  server.route("/missing.json.gz", [](const HttpExchange&) { return HttpReply{404, {}, ""}; });
  server.route("/blocked.json", [](const HttpExchange&) {
    return HttpReply{200, {}, "<html>captcha</html>"};
  });
  server.route("/blocked.json.gz", [](const HttpExchange&) {
    return HttpReply{200, {}, "<html>captcha</html>"};
  });
  server.route("/only.gz", [](const HttpExchange&) { return HttpReply{500, {}, ""}; });
  // 9u << 20 is 9,437,184 bytes, one MiB over the cap.
  server.route("/huge.json", [](const HttpExchange&) {
    return HttpReply{200, {}, std::string(9u << 20, ' ')};
  });

  auto a = LoadURL(server.url("/missing.json"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "fetch artifact " + server.url("/missing.json") + ": status 404");
  a = LoadURL(server.url("/blocked.json"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "fetch artifact " + server.url("/blocked.json") +
                                     ": response was not a valid artifact (blocked or corrupt)");
  a = LoadURL(server.url("/only.gz"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "fetch artifact " + server.url("/only.gz") + ": status 500");
  EXPECT_EQ(server.hits("/only.gz.gz"), 0u);  // a ".gz" address is tried once
  // The 8 MiB cap cuts the body, which then no longer decodes.
  a = LoadURL(server.url("/huge.json"));
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().message().find("not a valid artifact"), std::string::npos);

  const std::string dead = "http://127.0.0.1:1/c.json";
  a = LoadURL(dead);
  ASSERT_FALSE(a.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // transport's own wording after the prefix is left open.
  EXPECT_EQ(a.error().message().rfind("fetch artifact " + dead + ": Get \"" + dead + "\": ", 0), 0u)
      << a.error().message();
}

TEST(Load, LocalFile) {
  EXPECT_EQ(Load("/nonexistent/catalogue.json").error().message().rfind("read artifact: ", 0), 0u);
}

}  // namespace
}  // namespace qrl::catalog

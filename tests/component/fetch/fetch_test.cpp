// Fetching one source's body from loopback servers.
#include "scrape/fetch.h"

#include <gtest/gtest.h>

#include "base/gzip.h"
#include "net/outbound_policy.h"
#include "support/http_server.h"

namespace qrl::scrape {
namespace {

using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::TestHttpServer;

// A list server on loopback that sources may reach: every source is held to the public-address rule, and
// these tests' servers are the one exception.
class ListServer : public TestHttpServer {
 public:
  // The base class is built first, so port() is already known here. On the way out this destructor
  // runs before the base's, so the exception is withdrawn while the server still exists and cannot
  // pass to a later user of the same port.
  ListServer() { net::allowEndpointForTesting(loopback(), port()); }
  ~ListServer() { net::forgetEndpointForTesting(loopback(), port()); }

 private:
  static net::IpAddress loopback() { return *net::IpAddress::parse("127.0.0.1"); }
};

// The default id stands for a catalogue source; ids from kFirstUserSourceID upwards are used for
// the user's own.
catalog::Source source(const std::string& url, std::int64_t id = 5) {
  catalog::Source s;
  s.ID = id;
  s.URL = url;
  s.ParserKind = "raw_txt";
  return s;
}

TEST(Fetch, RequestCarriesCatalogueOptions) {
  ListServer server;
  server.route("/list", [](const HttpExchange& x) {
    // The handler returns a value, so it can use only EXPECT: the ASSERT macros need a function
    // returning void.
    EXPECT_EQ(x.method, "POST");
    EXPECT_EQ(x.body, "q=1");
    EXPECT_EQ(x.headers.at("user-agent"), "custom-agent");  // the catalogue's header replaces ours
    EXPECT_EQ(x.headers.at("accept-encoding"), "gzip");
    EXPECT_EQ(x.headers.at("x-key"), "k");
    // A body is sent, yet no content type may be invented for it, as the catalogue did not name
    // one.
    EXPECT_EQ(x.headers.count("content-type"), 0u);
    return HttpReply{200, {}, "1.2.3.4:80"};
  });
  server.route("/plain", [](const HttpExchange& x) {
    EXPECT_EQ(x.method, "GET");
    EXPECT_EQ(x.headers.at("user-agent"), kSourceUserAgent);
    return HttpReply{200, {}, "5.6.7.8:81"};
  });
  catalog::Source s = source(server.url("/list"));
  // The header name is written in lower case to show that it replaces the default user agent
  // whatever its spelling, and is not sent beside it.
  s.Fetch = catalog::FetchSpec{"POST", {{"user-agent", "custom-agent"}, {"X-Key", "k"}}, "q=1", "latin1"};
  auto body = Fetch(Context::background(), sourceFetchOptions(), s);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "1.2.3.4:80");
  body = Fetch(Context::background(), sourceFetchOptions(), source(server.url("/plain")));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "5.6.7.8:81");
}

TEST(Fetch, StatusGzipAndCaps) {
  ListServer server;
  server.route("/forbidden", [](const HttpExchange&) { return HttpReply{403, {}, "no"}; });
  server.route("/gz", [](const HttpExchange&) {
    // The encoding's name is in capitals: it must be recognised regardless of case.
    return HttpReply{200, {{"Content-Encoding", "GZIP"}}, gzipCompress("9.9.9.9:99")};
  });
  server.route("/badgz", [](const HttpExchange&) {
    return HttpReply{200, {{"Content-Encoding", "gzip"}}, "not gzip"};
  });
  server.route("/cutgz", [](const HttpExchange&) {
    // Half of a valid stream: the header is fine and the data ends too early, which takes a
    // different path from "/badgz", where the header itself is wrong.
    const std::string packed = gzipCompress(std::string(5000, 'z'));
    return HttpReply{200, {{"Content-Encoding", "gzip"}}, packed.substr(0, packed.size() / 2)};
  });
  server.route("/bomb", [](const HttpExchange&) {
    // 40 MiB of one letter pack into a very small reply, so this checks that the cap counts
    // inflated bytes and not received ones.
    return HttpReply{200, {{"Content-Encoding", "gzip"}}, gzipCompress(std::string(40u << 20, 'a'))};
  });
  server.route("/big", [](const HttpExchange&) { return HttpReply{200, {}, std::string(17u << 20, 'b')}; });

  const auto fetch = [&](const std::string& path) {
    return Fetch(Context::background(), sourceFetchOptions(), source(server.url(path)));
  };
  auto r = fetch("/forbidden");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fetch " + server.url("/forbidden") + ": status 403");
  r = fetch("/gz");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "9.9.9.9:99");
  r = fetch("/badgz");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fetch " + server.url("/badgz") + ": gzip: gzip: invalid header");
  r = fetch("/cutgz");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected EOF");  // a read error during the body is not wrapped
  r = fetch("/bomb");
  ASSERT_TRUE(r.ok());
  // Going over the cap is no error: the first kMaxSourceBodyBytes are returned as a success.
  // "/big" shows the same for 17 MiB sent without compression.
  EXPECT_EQ(r->size(), kMaxSourceBodyBytes);
  r = fetch("/big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), kMaxSourceBodyBytes);
}

// Catalogue sources as much as user sources: a catalogue names URL, method, body and headers, so an
// unchecked one could post into the user's network. Redirects are checked on the connection they open.
TEST(Fetch, EverySourceMayOnlyReachPublicAddresses) {
  TestHttpServer inside;  // stands for the user's own machine: not reachable by any source
  inside.route("/list", [](const HttpExchange&) { return HttpReply{200, {}, "1.2.3.4:80"}; });
  // This server is allowed, so the first connection for "/moved" succeeds and the refusal has to
  // come from the one that the redirect opens.
  ListServer outside;
  outside.route("/moved", [&](const HttpExchange&) {
    return HttpReply{302, {{"Location", inside.url("/list")}}, ""};
  });
  // Two ids times two URLs give four fetches, all refused. "/moved" is asked once for each id,
  // hence the two hits at the end, while the server inside sees none.
  for (const std::int64_t id : {std::int64_t{5}, kFirstUserSourceID + 3}) {
    for (const std::string& url : {inside.url("/list"), outside.url("/moved")}) {
      catalog::Source s = source(url, id);
      s.Fetch = catalog::FetchSpec{"POST", {}, "delete=all", ""};
      auto r = Fetch(Context::background(), sourceFetchOptions(), s);
      ASSERT_FALSE(r.ok()) << id << " " << url;
      EXPECT_NE(r.error().message().find("refusing to connect to private/loopback address 127.0.0.1"),
                std::string::npos)
          << r.error().message();
    }
  }
  EXPECT_EQ(inside.hits("/list"), 0u);
  EXPECT_EQ(outside.hits("/moved"), 2u);
}

TEST(Fetch, CatalogueSourcesArePublicOnly) {
  // The null entry still yields a source. It must carry the strict rule too, so the rule cannot
  // depend on an entry having been read field by field.
  catalog::Artifact a =
      *catalog::Parse(R"({"schema_version":1,"sources":[{"id":1,"url":"http://a.example/"},null]})");
  ASSERT_EQ(a.Sources.size(), 2u);
  for (const catalog::Source& s : a.Sources)
    EXPECT_EQ(s.FetchRule, net::AddressRule::kPublicOnly);
}

TEST(Fetch, UnbuildableRequest) {
  // The bracket of the IPv6 host is never closed, so the URL fails to parse and the error comes
  // from building the request, before any connection. The text names the URL twice, once from each
  // layer.
  auto r = Fetch(Context::background(), sourceFetchOptions(), source("http://[::1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "build request http://[::1: parse \"http://[::1\": missing ']' in host");
}

}  // namespace
}  // namespace qrl::scrape

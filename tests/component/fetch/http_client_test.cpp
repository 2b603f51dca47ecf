// The HTTP client against loopback servers: caps, redirects, the address rule on every connection,
// time-outs and cancellation.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/gzip.h"
#include "support/http_server.h"

namespace qrl::net {
namespace {

using namespace std::chrono_literals;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::TestHttpServer;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

class AllowServer {
 public:
  explicit AllowServer(const TestHttpServer& s) {
    allowEndpointForTesting(*IpAddress::parse("127.0.0.1"), s.port());
  }
  ~AllowServer() { clearAllowedEndpointsForTesting(); }
};

TEST(HttpClient, HeadersBodyAndCaps) {
  TestHttpServer server;
  server.route("/echo", [](const HttpExchange& x) {
    return HttpReply{201,
                     {{"X-Method", x.method},
                      {"X-UA", x.headers.count("user-agent") ? x.headers.at("user-agent") : "-"},
                      {"X-Accept", x.headers.count("accept") ? "present" : "absent"}},
                     x.body};
  });
  server.route("/big", [](const HttpExchange&) { return HttpReply{200, {}, std::string(100000, 'b')}; });

  HttpRequest post = get(server.url("/echo"));
  post.method = "POST";
  post.body = "payload";
  post.setHeader("user-agent", "first");
  post.setHeader("User-Agent", "Quorrel/0.1");
  auto r = httpDo(Context::background(), post, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "payload");
  EXPECT_EQ(r->header("x-method"), "POST");
  EXPECT_EQ(r->header("X-UA"), "Quorrel/0.1");
  EXPECT_EQ(r->header("X-Accept"), "absent");  // nothing is sent that the caller did not set

  HttpOptions capped;
  capped.maxBodyBytes = 1000;
  r = httpDo(Context::background(), get(server.url("/big")), capped);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
}

TEST(HttpClient, TransparentDecompressionOnlyWhenAsked) {
  TestHttpServer server;
  server.route("/gz", [](const HttpExchange& x) {
    const bool wants = x.headers.count("accept-encoding") &&
                       x.headers.at("accept-encoding").find("gzip") != std::string::npos;
    if (!wants) return HttpReply{200, {}, "plain"};
    return HttpReply{200, {{"Content-Encoding", "gzip"}}, gzipCompress("inflated")};
  });
  HttpOptions options;
  options.transparentDecompression = true;
  auto r = httpDo(Context::background(), get(server.url("/gz")), options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "inflated");
  r = httpDo(Context::background(), get(server.url("/gz")), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "plain");
}

TEST(HttpClient, RedirectsFollowedUpToTheCap) {
  TestHttpServer server;
  server.route("/final", [](const HttpExchange&) { return HttpReply{200, {}, "done"}; });
  server.routeRedirect("/one", "/final");
  server.routeRedirect("/loop", "/loop");
  auto r = httpDo(Context::background(), get(server.url("/one")), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "done");
  HttpOptions noFollow;
  noFollow.maxRedirects = 0;
  r = httpDo(Context::background(), get(server.url("/one")), noFollow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  r = httpDo(Context::background(), get(server.url("/loop")), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/loop") + "\": stopped after 10 redirects");
}

// A user-typed address may look public and still lead to this machine through a redirect.
TEST(HttpClient, PublicOnlyRequestsRefuseLoopbackOnEveryConnection) {
  TestHttpServer target;  // stands for a service on this machine
  target.route("/secret", [](const HttpExchange&) { return HttpReply{200, {}, "local data"}; });
  TestHttpServer entry;  // stands for the public-looking address the user typed
  entry.routeRedirect("/go", target.url("/secret"));
  AllowServer allow(entry);

  HttpOptions publicOnly;
  publicOnly.addressRule = AddressRule::kPublicOnly;
  auto r = httpDo(Context::background(), get(entry.url("/go")), publicOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refusing to connect to private/loopback address 127.0.0.1"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(target.hits("/secret"), 0u);

  r = httpDo(Context::background(), get(target.url("/secret")), publicOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(target.hits("/secret"), 0u);

  // The same requests without the rule (proxies under test, the program's own services) connect.
  r = httpDo(Context::background(), get(entry.url("/go")), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "local data");
}

TEST(HttpClient, TimeoutIsReportedAsTimeout) {
  TestHttpServer server;
  server.route("/slow", [](const HttpExchange&) {
    HttpReply reply{200, {}, std::string(10000, 's')};
    reply.stallBody = true;
    return reply;
  });
  HttpOptions quick;
  quick.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = httpDo(Context::background(), get(server.url("/slow")), quick);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpClient, CancellationAbortsATransferInFlight) {
  TestHttpServer server;
  server.route("/stall", [](const HttpExchange&) {
    HttpReply reply{200, {}, std::string(10000, 's')};
    reply.stallBody = true;
    return reply;
  });
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = httpDo(ctx, get(server.url("/stall")), {});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/stall") + "\": context canceled");
  EXPECT_LT(took, 10s);  // bounded far below the 30-second time-out
  // A context that is already done sends nothing.
  EXPECT_FALSE(httpDo(ctx, get(server.url("/stall")), {}).ok());
}

TEST(HttpClient, RefusedConnectionAndBadHeader) {
  TestHttpServer server;
  const std::string url = server.url("/x");
  HttpRequest bad = get(url);
  bad.setHeader("X-Bad", "a\r\nInjected: yes");
  auto r = httpDo(Context::background(), bad, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.hits("/x"), 0u);
  auto closed = httpDo(Context::background(), get("http://127.0.0.1:1/"), {});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message().rfind("Get \"http://127.0.0.1:1/\": ", 0), 0u);
}

}  // namespace
}  // namespace qrl::net

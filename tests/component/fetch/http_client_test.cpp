// The HTTP client against loopback servers: caps, redirects, the address rule on every connection,
// time-outs and cancellation, each through both drivers (the calling thread's own and a shared loop).
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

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

// Allows one server's port for the length of a scope. The destructor empties the whole list and
// not just its own entry, so two of these must not overlap.
class AllowServer {
 public:
  explicit AllowServer(const TestHttpServer& s) {
    allowEndpointForTesting(*IpAddress::parse("127.0.0.1"), s.port());
  }
  ~AllowServer() { clearAllowedEndpointsForTesting(); }
};

// Every case runs on the calling thread's own driver (`httpDo`) and on a shared transfer loop
// (`httpStart`, the caller waiting for its receiver).
class HttpClient : public ::testing::TestWithParam<bool> {
 protected:
  // Gives both drivers the same blocking form. On the shared loop the receiver fills a promise on
  // this stack and get() waits for it. The receiver has to be called exactly once: without a call
  // the test would hang, and a second set_value would throw.
  static Expected<HttpResponse> send(const ContextPtr& ctx, const HttpRequest& request,
                                     const HttpOptions& options) {
    if (!GetParam()) return httpDo(ctx, request, options);
    std::promise<Expected<HttpResponse>> answer;
    auto answered = answer.get_future();
    httpStart(ctx, request, options, [&answer](Expected<HttpResponse> r) { answer.set_value(std::move(r)); });
    return answered.get();
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, HttpClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SharedLoop" : "OwnDriver"; });

TEST_P(HttpClient, HeadersBodyAndCaps) {
  TestHttpServer server;
  // The handler reports what it received in reply headers, so the checks run in the test's own
  // thread. "-" and "absent" mark headers that did not arrive.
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
  // The same header in another spelling: the second call must replace the first, so the server
  // sees only this value.
  post.setHeader("User-Agent", "Quorrel/0.1");
  auto r = send(Context::background(), post, HttpOptions{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "payload");
  EXPECT_EQ(r->header("x-method"), "POST");
  EXPECT_EQ(r->header("X-UA"), "Quorrel/0.1");
  EXPECT_EQ(r->header("X-Accept"), "absent");  // nothing is sent that the caller did not set

  HttpOptions capped;
  capped.maxBodyBytes = 1000;
  r = send(Context::background(), get(server.url("/big")), capped);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.size(), 1000u);
  // The request succeeds with the first 1000 of 100000 bytes, and the flag is the caller's way to
  // tell a capped body from a complete one.
  EXPECT_TRUE(r->truncated);
}

// A driver reuses its transfer handle, set up again only in part for a request of the same shape:
// nothing of one request may carry over into the next, whatever the two look like.
TEST_P(HttpClient, NothingOfARequestCarriesOverIntoTheNext) {
  TestHttpServer server;
  // Packs method, X-A, content type and body into one header, so that anything left over from an
  // earlier request changes the string. A POST of "abc" with X-A 1 gives "POST 1 - [abc]".
  server.route("/seen", [](const HttpExchange& x) {
    const std::string a = x.headers.count("x-a") ? x.headers.at("x-a") : "-";
    const std::string type = x.headers.count("content-type") ? x.headers.at("content-type") : "-";
    return HttpReply{200, {{"X-Seen", x.method + " " + a + " " + type + " [" + x.body + "]"}}, "body"};
  });
  server.route("/slow", [](const HttpExchange&) {
    HttpReply reply{200, {}, "late"};
    // Lies between the two time-outs used below: with 150ms the request fails, with 5s it gets
    // "late".
    reply.delayBeforeHeaders = 400ms;
    return reply;
  });
  server.route("/final", [](const HttpExchange&) { return HttpReply{200, {}, "done"}; });
  server.routeRedirect("/one", "/final");
  // "/two" leads to "/one" and then to "/final", which makes two redirects: a cap of 1 fails and a
  // cap of 10 reaches "done".
  server.routeRedirect("/two", "/one");

  // One request with its options and the expected result. In `seen`, the words "redirects" and
  // "timeout" are markers for an expected failure and are not compared with a header.
  struct Step {
    std::string method;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    std::string path;
    long maxRedirects;
    std::chrono::milliseconds timeout;
    bool keepHeaders;
    std::string seen;  // the X-Seen the server answers, "" when not asked; or the error's end
    std::string body_;
  };
  // The order matters, as each step is there for what the one before might leave behind: a longer
  // body after a shorter one, a header that is gone, GET after HEAD, kept headers after dropped
  // ones, and a success after each failure. Steps added between them should keep such pairs
  // together.
  const Step steps[] = {
      {"POST", "abc", {{"X-A", "1"}}, "/seen", 10, 5s, true, "POST 1 - [abc]", "body"},
      {"POST", "defgh", {{"X-A", "2"}}, "/seen", 10, 5s, true, "POST 2 - [defgh]", "body"},
      {"POST",
       "ij",
       {{"Content-Type", "text/plain"}},
       "/seen",
       10,
       5s,
       true,
       "POST - text/plain [ij]",
       "body"},
      {"GET", std::nullopt, {}, "/seen", 10, 5s, true, "GET - - []", "body"},
      {"HEAD", std::nullopt, {{"X-A", "3"}}, "/seen", 10, 5s, true, "HEAD 3 - []", ""},
      {"GET", std::nullopt, {{"X-A", "4"}}, "/seen", 10, 5s, true, "GET 4 - []", "body"},
      {"DELETE", std::nullopt, {}, "/seen", 10, 5s, true, "DELETE - - []", "body"},
      {"GET", std::nullopt, {}, "/seen", 10, 5s, false, "", "body"},
      {"GET", std::nullopt, {}, "/one", 0, 5s, true, "", ""},
      {"GET", std::nullopt, {}, "/one", 10, 5s, true, "", "done"},
      {"GET", std::nullopt, {}, "/two", 1, 5s, true, "redirects", ""},
      {"GET", std::nullopt, {}, "/two", 10, 5s, true, "", "done"},
      {"GET", std::nullopt, {}, "/slow", 10, 150ms, true, "timeout", ""},
      {"GET", std::nullopt, {}, "/slow", 10, 5s, true, "", "late"},
  };
  for (const Step& step : steps) {
    HttpRequest request = get(server.url(step.path));
    request.method = step.method;
    request.body = step.body;
    request.headers = step.headers;
    HttpOptions options;
    options.maxRedirects = step.maxRedirects;
    options.timeout = step.timeout;
    options.keepHeaders = step.keepHeaders;
    const std::string label = step.method + " " + step.path;
    auto r = send(Context::background(), request, options);
    // An expected failure has no response to look at, so the step ends here and the loop goes on
    // to the request that must not be affected by it.
    if (step.seen == "redirects") {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_NE(r.error().message().find("stopped after 1 redirects"), std::string::npos)
          << r.error().message();
      continue;
    }
    if (step.seen == "timeout") {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << label << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message();
    // For steps with an empty `seen` this checks that the header is missing, either because the
    // route does not send it or because keepHeaders is off.
    EXPECT_EQ(r->header("X-Seen"), step.seen) << label;
    EXPECT_EQ(r->body, step.body_) << label;
    // Only the step with a cap of 0 sees the redirect itself; the others have followed it to a
    // 200.
    EXPECT_EQ(r->status, step.maxRedirects == 0 ? 302 : 200) << label;
    EXPECT_EQ(r->headers.empty(), !step.keepHeaders) << label;
  }
}

TEST_P(HttpClient, TransparentDecompressionOnlyWhenAsked) {
  TestHttpServer server;
  server.route("/gz", [](const HttpExchange& x) {
    // The server compresses only when asked to. "plain" in the second request therefore proves
    // that no Accept-Encoding was sent, and not merely that nothing was inflated.
    const bool wants = x.headers.count("accept-encoding") &&
                       x.headers.at("accept-encoding").find("gzip") != std::string::npos;
    if (!wants) return HttpReply{200, {}, "plain"};
    return HttpReply{200, {{"Content-Encoding", "gzip"}}, gzipCompress("inflated")};
  });
  HttpOptions options;
  options.transparentDecompression = true;
  auto r = send(Context::background(), get(server.url("/gz")), options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "inflated");
  r = send(Context::background(), get(server.url("/gz")), HttpOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "plain");
}

TEST_P(HttpClient, RedirectsFollowedUpToTheCap) {
  TestHttpServer server;
  server.route("/final", [](const HttpExchange&) { return HttpReply{200, {}, "done"}; });
  server.routeRedirect("/one", "/final");
  // Redirects to itself, so that only the cap can end it.
  server.routeRedirect("/loop", "/loop");
  auto r = send(Context::background(), get(server.url("/one")), HttpOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "done");
  HttpOptions noFollow;
  // Zero means "do not follow": the 302 is handed back as a normal response. It differs from a cap
  // that is exceeded, which is an error.
  noFollow.maxRedirects = 0;
  r = send(Context::background(), get(server.url("/one")), noFollow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  r = send(Context::background(), get(server.url("/loop")), HttpOptions{});
  ASSERT_FALSE(r.ok());
  // HttpOptions was left as it is, so this also fixes the default cap at 10.
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/loop") + "\": stopped after 10 redirects");
}

// A user-typed address may look public and still lead to this machine through a redirect.
TEST_P(HttpClient, PublicOnlyRequestsRefuseLoopbackOnEveryConnection) {
  TestHttpServer target;  // stands for a service on this machine
  target.route("/secret", [](const HttpExchange&) { return HttpReply{200, {}, "local data"}; });
  TestHttpServer entry;  // stands for the public-looking address the user typed
  entry.routeRedirect("/go", target.url("/secret"));
  // Only the entry server's port is allowed. The first connection therefore goes through, and the
  // refusal can only come from the check on the second one.
  AllowServer allow(entry);

  HttpOptions publicOnly;
  publicOnly.addressRule = AddressRule::kPublicOnly;
  auto r = send(Context::background(), get(entry.url("/go")), publicOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refusing to connect to private/loopback address 127.0.0.1"),
            std::string::npos)
      << r.error().message();
  // The target must not see even a request: an error reported after the connection was used would
  // not be enough.
  EXPECT_EQ(target.hits("/secret"), 0u);

  // The same target without a redirect: the first connection of a request is held to the rule as
  // well.
  r = send(Context::background(), get(target.url("/secret")), publicOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(target.hits("/secret"), 0u);

  // The same requests without the rule (proxies under test, the program's own services) connect.
  r = send(Context::background(), get(entry.url("/go")), HttpOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "local data");
}

TEST_P(HttpClient, TimeoutIsReportedAsTimeout) {
  TestHttpServer server;
  server.route("/slow", [](const HttpExchange&) {
    HttpReply reply{200, {}, std::string(10000, 's')};
    // The reply stalls in its body and not before its headers, so the time-out has to cover the
    // whole transfer.
    reply.stallBody = true;
    return reply;
  });
  HttpOptions quick;
  quick.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = send(Context::background(), get(server.url("/slow")), quick);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
  // A loose limit, far above the 300ms, so that a busy machine does not fail the test while a
  // hanging transfer still does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_P(HttpClient, CancellationAbortsATransferInFlight) {
  TestHttpServer server;
  server.route("/stall", [](const HttpExchange&) {
    HttpReply reply{200, {}, std::string(10000, 's')};
    reply.stallBody = true;
    return reply;
  });
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    // The delay gives the transfer time to get under way, so that the cancellation meets it in
    // flight and not before it starts.
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = send(ctx, get(server.url("/stall")), HttpOptions{});
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/stall") + "\": context canceled");
  EXPECT_LT(took, 10s);  // bounded far below the 30-second time-out
  // A context that is already done sends nothing.
  EXPECT_FALSE(send(ctx, get(server.url("/stall")), HttpOptions{}).ok());
}

TEST_P(HttpClient, RefusedConnectionAndBadHeader) {
  TestHttpServer server;
  const std::string url = server.url("/x");
  HttpRequest bad = get(url);
  // Sent as it stands, the value would end its line and add a second header. The request must be
  // refused as a whole, and the zero hits show that nothing went out.
  bad.setHeader("X-Bad", "a\r\nInjected: yes");
  auto r = send(Context::background(), bad, HttpOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.hits("/x"), 0u);
  // Nothing is expected to listen on port 1. Only the start of the message is compared, which
  // leaves the wording of the cause open.
  auto closed = send(Context::background(), get("http://127.0.0.1:1/"), HttpOptions{});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message().rfind("Get \"http://127.0.0.1:1/\": ", 0), 0u);
}

// Many callers at once, each waiting for its own transfer: every one gets its own answer.
TEST_P(HttpClient, ConcurrentCallersEachGetTheirOwnAnswer) {
  TestHttpServer server;
  server.route("/n", [](const HttpExchange& x) { return HttpReply{200, {}, x.headers.at("x-n")}; });
  constexpr int kCallers = 24;
  constexpr int kEach = 5;
  // One slot for each caller, so the threads write without a lock. The slots are read only after
  // all threads are joined, and an empty one means that each answer of that caller was right.
  std::vector<std::string> wrong(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        // Unique among the 24 · 5 = 120 requests, for example "7.3", so an answer delivered to the
        // wrong caller cannot match by chance.
        const std::string n = std::to_string(c) + "." + std::to_string(i);
        HttpRequest request = get(server.url("/n"));
        request.setHeader("X-N", n);
        auto r = send(Context::background(), request, HttpOptions{});
        if (!r.ok() || r->body != n)
          wrong[static_cast<std::size_t>(c)] = n + ": " + (r.ok() ? r->body : r.error().message());
      }
    });
  }
  for (auto& t : callers)
    t.join();
  for (const auto& w : wrong)
    EXPECT_EQ(w, "");
}

// A connection that cannot be opened for lack of descriptors waits for one: the request succeeds once
// descriptors are free again instead of failing as an unreachable server would.
TEST_P(HttpClient, ADescriptorShortageDelaysTheRequestInsteadOfFailingIt) {
  TestHttpServer server;
  server.route("/x", [](const HttpExchange&) { return HttpReply{200, {}, "reached"}; });
  // This first request lets the driver open whatever it keeps open, so that under the lowered
  // limit only the new connection lacks a descriptor. It also accounts for the one hit expected
  // further down.
  ASSERT_TRUE(send(Context::background(), get(server.url("/x")), HttpOptions{}).ok());  // drivers are up
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Below every descriptor now open, so none that closes meanwhile makes room.
  none.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // Empty until the other thread has an answer. It is read only after the join, so it needs no
  // lock.
  std::optional<Expected<HttpResponse>> result;
  std::thread caller(
      [&] { result.emplace(send(Context::background(), get(server.url("/x")), HttpOptions{})); });
  std::this_thread::sleep_for(400ms);
  // An EXPECT and not an ASSERT, because the limit must be restored and the thread joined even
  // when this fails.
  EXPECT_EQ(server.hits("/x"), 1u);  // still waiting for a descriptor
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Joined only after the old limit is back: until then the caller is still waiting for a
  // descriptor.
  caller.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().message();
  EXPECT_EQ((*result)->body, "reached");
}

}  // namespace
}  // namespace qrl::net

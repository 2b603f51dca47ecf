// Requests on the shared transfer loops as coroutines wait for them: where a coroutine goes on, many
// waiting at once, cancellation of all of them, and SOCKS4 spoken by libcurl on a loop.
#include "net/transfer_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/task.h"
#include "net/http_await.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"

namespace qrl::net {
namespace {

using namespace std::chrono_literals;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::Socks4Server;
using qrl::testing::TestHttpServer;

// Drives HTTP requests through coroutines that wait on the shared transfer loops, and checks on
// which thread each one continues. Single coroutines are run with runToEnd, which blocks the test
// until the result is there, while fetchAll starts many detached ones and counts their completions
// under a mutex. Failures are turned into their message text, so answers and errors can be
// compared in the same way. The last test sends a request through a SOCKS4 proxy and compares the
// raw bytes the proxy received.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Both flags start as the opposite of what the test expects, so a flag that was never assigned
// makes the test fail.
struct Where {
  bool afterRequest = false;  // on a loop once its first request answered
  bool afterLeaving = true;   // on a loop after `leaveTransferLoop`
  std::string bodies;
};

// The address is taken by value because the coroutine frame must own it across the suspensions.
Task<Where> twoRequestsThenLeave(std::string url) {
  Where where;
  const HttpOptions options;  // named: see http_await.h
  auto first = co_await httpAwait(Context::background(), get(url + "?n=1"), options);
  where.afterRequest = onTransferLoop();
  auto second = co_await httpAwait(Context::background(), get(url + "?n=2"), options);
  co_await leaveTransferLoop();
  where.afterLeaving = onTransferLoop();
  where.bodies = (first ? first->body : first.error().message()) + "," +
                 (second ? second->body : second.error().message());
  co_return where;
}

TEST(TransferLoop, ACoroutineGoesOnOnTheLoopAndLeavesItForBlockingWork) {
  TestHttpServer server;
  server.route("/q", [](const HttpExchange& x) { return HttpReply{200, {}, x.target}; });
  const auto where = runToEnd(twoRequestsThenLeave(server.url("/q")));
  ASSERT_TRUE(where.has_value());
  EXPECT_TRUE(where->afterRequest);
  EXPECT_FALSE(where->afterLeaving);
  EXPECT_EQ(where->bodies, "/q?n=1,/q?n=2");
}

// Context and address are parameters by value, so they live in the coroutine frame. fetchAll
// passes a temporary string that is gone long before the answer arrives.
Task<std::string> fetchBody(ContextPtr ctx, std::string url) {
  const HttpOptions options;
  auto r = co_await httpAwait(std::move(ctx), get(std::move(url)), options);
  co_return r ? r->body : r.error().message();
}

// Runs `count` coroutines at once, each fetching `url` with its number appended; their results by number.
std::vector<std::string> fetchAll(const ContextPtr& ctx, const std::string& url, int count) {
  // Sized before anything starts: completions arrive in any order, and each writes its own slot
  // without the vector ever growing.
  std::vector<std::string> bodies(static_cast<std::size_t>(count));
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  for (int i = 0; i < count; ++i) {
    // The callback refers to this function's locals, which is valid only because the function does
    // not return before all callbacks have counted themselves. The number is captured by value,
    // since the loop variable moves on. An empty optional becomes "threw".
    startDetached(fetchBody(ctx, url + std::to_string(i)), [&, i](std::optional<std::string> body) {
      const std::lock_guard<std::mutex> lock(mu);
      bodies[static_cast<std::size_t>(i)] = body.value_or("threw");
      ++ended;
      // Notifying while the lock is held keeps the waiter from seeing the final count, returning
      // and destroying the condition variable during this call.
      cv.notify_one();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  // The predicate also covers completions that came before the wait began, whose notifications
  // nobody received.
  cv.wait(lock, [&] { return ended == count; });
  return bodies;
}

TEST(TransferLoop, ManyWaitingRequestsEachGetTheirOwnAnswer) {
  TestHttpServer server;
  server.route("/n", [](const HttpExchange& x) {
    // The delay makes the requests overlap. Answered strictly one after another, 200 of them would
    // take at least 10 seconds.
    std::this_thread::sleep_for(50ms);
    return HttpReply{200, {}, x.target};
  });
  constexpr int kCount = 200;
  const auto bodies = fetchAll(Context::background(), server.url("/n?"), kCount);
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "/n?" + std::to_string(i));
}

TEST(TransferLoop, CancellationEndsEveryWaitingRequest) {
  TestHttpServer server;
  server.route("/stall", [](const HttpExchange&) {
    HttpReply reply{200, {}, std::string(10000, 's')};
    // With the body stalled, only the cancellation can end these requests.
    reply.stallBody = true;
    return reply;
  });
  const auto ctx = Context::withCancel(Context::background());
  // fetchAll blocks this thread, so the cancellation has to come from another one. The pause gives
  // the requests time to get under way.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx->cancel();
  });
  constexpr int kCount = 40;
  const auto bodies = fetchAll(ctx, server.url("/stall?"), kCount);
  canceller.join();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(bodies[static_cast<std::size_t>(i)],
              "Get \"" + server.url("/stall?") + std::to_string(i) + "\": context canceled");
  }
}

// On a loop SOCKS4 is spoken by libcurl: the proxy must see the same 9 bytes as from our own exchange.
TEST(TransferLoop, Socks4OnALoopSendsTheNineByteRequest) {
  TestHttpServer server;
  server.route("/x", [](const HttpExchange&) { return HttpReply{200, {}, "through"}; });
  Socks4Server socks4;
  const auto loopback = *IpAddress::parse("127.0.0.1");
  allowEndpointForTesting(loopback, socks4.port());
  HttpOptions options;
  options.proxy.kind = ProxyRoute::Kind::kSocks4;
  options.proxy.address = socks4.address();
  bool onLoop = false;
  // The captures live in the closure object, not in the coroutine frame. The closure is a
  // temporary that lasts until the end of this full expression, so runToEnd must finish within it.
  const auto answer = runToEnd([&]() -> Task<Expected<HttpResponse>> {
    auto r = co_await httpAwait(Context::background(), get(server.url("/x")), options);
    onLoop = onTransferLoop();
    co_return r;
  }());
  // Cleared before the first ASSERT, because a failing ASSERT returns from the test and would
  // leave the allowance in place.
  clearAllowedEndpointsForTesting();
  // There are two layers to check: the optional is empty if the coroutine gave no value, and the
  // Expected inside it holds either the response or an error.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok()) << answer->error().message();
  EXPECT_EQ((*answer)->body, "through");
  EXPECT_TRUE(onLoop);
  const auto stats = socks4.stats();
  ASSERT_EQ(stats.socks4Requests.size(), 1u);
  // SOCKS4 layout: version 4, command 1 (connect), the port with its high byte first, the four
  // address bytes, and a zero byte that ends an empty user id. Port 8080 is 0x1F90 and would be
  // sent as 0x1F, 0x90. That makes 1 + 1 + 2 + 4 + 1 = 9 bytes.
  const std::vector<std::uint8_t> expected = {0x04,
                                              0x01,
                                              static_cast<std::uint8_t>(server.port() >> 8),
                                              static_cast<std::uint8_t>(server.port() & 0xFF),
                                              127,
                                              0,
                                              0,
                                              1,
                                              0x00};
  EXPECT_EQ(stats.socks4Requests[0], expected);
}

}  // namespace
}  // namespace qrl::net

/*
 * Checks webhookPush against a local HTTP server: what the request carries, which replies count as
 * success, and how a slow or cancelled request ends. Hook allows the port of its own server, sets
 * a short timeout and clears the permission when it goes. Each test adds a route, points
 * WebhookURL at it and pushes, then looks at the returned Status and, where it matters, at what
 * the server recorded.
 */
#include <gtest/gtest.h>

#include "automation/sinks.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"
#include "support/http_server.h"

namespace qrl::automation {
namespace {

const net::IpAddress kLoopback = *net::IpAddress::parse("127.0.0.1");

struct Hook {
  testing::TestHttpServer server;
  AutomationSettings settings;
  WebhookOptions options;
  Hook() {
    net::allowEndpointForTesting(kLoopback, server.port());
    options.timeout = std::chrono::milliseconds(1500);
  }
  ~Hook() { net::clearAllowedEndpointsForTesting(); }
};

TEST(WebhookLoopback, PostsTheTextWithItsHeaders) {
  Hook h;
  h.server.route("/hook/T0K3N", [](const testing::HttpExchange&) { return testing::HttpReply{204, {}, ""}; });
  h.settings.WebhookURL = h.server.url("/hook/T0K3N");
  ASSERT_TRUE(webhookPush(Context::background(), "1.2.3.4:80\n", h.settings, h.options));
  const auto seen = h.server.exchanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "1.2.3.4:80\n");
  EXPECT_EQ(seen[0].headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Quorrel/0.1");
}

TEST(WebhookLoopback, StatusOutside2xxFailsAndRedirectsAreNotFollowed) {
  Hook h;
  testing::TestHttpServer elsewhere;  // loopback, not allowed: a redirect there must never arrive
  h.server.route("/ok", [](const testing::HttpExchange&) { return testing::HttpReply{200, {}, "fine"}; });
  h.server.route("/boom", [](const testing::HttpExchange&) { return testing::HttpReply{500, {}, ""}; });
  // A client that follows a 307 repeats the POST with its body, so following this one would hand
  // the text to the other server. The push has to report the 307 as an error instead.
  h.server.routeRedirect("/moved", elsewhere.url("/steal"), 307);
  elsewhere.route("/steal", [](const testing::HttpExchange&) { return testing::HttpReply{200, {}, ""}; });
  struct Case {
    const char* path;
    const char* error;  // empty: success
  };
  // The three cases share one Hook, so only the URL changes between pushes.
  for (const Case& c : {Case{"/ok", ""}, Case{"/boom", "status 500"}, Case{"/moved", "status 307"}}) {
    h.settings.WebhookURL = h.server.url(c.path);
    const Status st = webhookPush(Context::background(), "x", h.settings, h.options);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.path;
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_EQ(elsewhere.hits("/steal"), 0u);
}

TEST(WebhookLoopback, SlowReplyTimesOutWithoutShowingTheToken) {
  Hook h;
  h.server.route("/slow/SECRET-TOKEN", [](const testing::HttpExchange&) {
    testing::HttpReply r{200, {}, ""};
    // Longer than the 1.5 s timeout set by Hook. The 4 s bound below tells a timeout from a push
    // that waited for this reply.
    r.delayBeforeHeaders = std::chrono::seconds(5);
    return r;
  });
  h.settings.WebhookURL = h.server.url("/slow/SECRET-TOKEN") + "?key=QUERYSECRET";
  const auto started = Clock::now();
  const Status st = webhookPush(Context::background(), "x", h.settings, h.options);
  ASSERT_FALSE(st);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  const std::string& message = st.error().message();
  // The URL holds one token in its path and another in its query. The error may name the host but
  // must show neither.
  EXPECT_EQ(message.find("SECRET-TOKEN"), std::string::npos) << message;
  EXPECT_EQ(message.find("QUERYSECRET"), std::string::npos) << message;
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
}

TEST(WebhookLoopback, CancelledTokenEndsTheRequest) {
  Hook h;
  h.server.route("/slow", [](const testing::HttpExchange&) {
    testing::HttpReply r{200, {}, ""};
    r.delayBeforeHeaders = std::chrono::seconds(5);
    return r;
  });
  h.settings.WebhookURL = h.server.url("/slow");
  // Raised so that the timeout cannot end the request. The reply would come after 5 s, so
  // finishing within 4 s leaves the cancel at 200 ms as the cause.
  h.options.timeout = std::chrono::seconds(20);
  const ContextPtr token = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token->cancel();
  });
  const auto started = Clock::now();
  EXPECT_FALSE(webhookPush(token, "x", h.settings, h.options));
  canceller.join();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
}

}  // namespace
}  // namespace qrl::automation

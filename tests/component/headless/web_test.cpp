// quorrel-headless --web: the token, Host and Origin checks, and the WebSocket carrying the protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <regex>
#include <thread>

#include "base/json_doc.h"
#include "support/fixtures.h"
#include "support/subprocess.h"

namespace qrl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::Subprocess;
using testing::TempHome;

// The messages of one WebSocket frame: events that came close together share a frame as a JSON array.
std::vector<Json> messagesOf(const std::string& frame) {
  // A frame that does not parse gives an empty list, which a caller can assert on. A single object
  // gives a list of one, so callers loop the same way over both frame shapes.
  auto parsed = parseJson(frame);
  if (!parsed) return {};
  if (!parsed->is_array()) return {*parsed};
  std::vector<Json> out;
  for (auto& m : *parsed) {
    EXPECT_TRUE(m.is_object()) << frame;
    out.push_back(m);
  }
  EXPECT_GE(out.size(), 2u) << "a lone event goes out as itself: " << frame;
  return out;
}

// Starts the binary in web mode for each test and learns from its first output line where to
// connect. Port 0 lets the system pick a free port, so the number has to be read back and cannot
// be fixed in the tests. The home is declared before the process and is therefore destroyed after
// it.
class WebShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests connect as soon as SetUp returns, so the child has to be listening by the time it
    // prints this line.
    const auto line = proc.readLine();
    ASSERT_TRUE(line.has_value());
    std::smatch m;
    // The whole line must match: a port number, then a token of exactly 48 lowercase hex digits.
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{48}))")))
        << *line;
    port = static_cast<unsigned short>(std::stoi(m[1]));
    token = m[2];
    host = "127.0.0.1:" + std::to_string(port);
  }

  // Makes one blocking request on a connection of its own to whatever the port member holds at
  // that moment. The caller supplies the Host, Origin and Cookie headers itself, so one left out
  // of the map is really absent from the request. Connection errors throw and fail the test.
  http::response<http::string_body> get(const std::string& target,
                                        const std::map<std::string, std::string>& headers) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    for (const auto& [k, v] : headers)
      req.set(k, v);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  // Opens the page's socket as the page does: its token, its origin.
  void open(websocket::stream<tcp::socket>& ws) const {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator edits the upgrade request while the handshake builds it, so it has to be set
    // before the handshake call.
    ws.set_option(websocket::stream_base::decorator(
        [this](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
    ws.handshake(host, "/ws?token=" + token);
    ws.text(true);
  }

  TempHome home;
  Subprocess proc{
      {QRL_HEADLESS_BIN, "--web", "--port", "0"},
      {{"XDG_CONFIG_HOME", home.configRoot().string()}, {"XDG_DATA_HOME", home.dataRoot().string()}}};
  unsigned short port = 0;
  std::string token, host;
};

TEST_F(WebShell, RefusesWithoutTokenForeignHostOrOrigin) {
  // Rows with a foreign host or origin carry the right token, so their 403 shows that the token
  // alone does not open the door. The token cut to 47 digits shows that a matching prefix is not
  // enough.
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
  } cases[] = {
      {"/", {{"Host", host}}, 401},
      {"/?token=wrong", {{"Host", host}}, 401},
      {"/?token=" + token.substr(0, 47), {{"Host", host}}, 401},
      {"/assets/app.js", {{"Host", host}, {"Cookie", "qrl_token=nope"}}, 401},
      {"/?token=" + token, {{"Host", "localhost:" + std::to_string(port)}}, 403},
      {"/?token=" + token, {{"Host", "evil.example"}}, 403},
      {"/?token=" + token, {{"Host", host}, {"Origin", "http://evil.example"}}, 403},
      {"/?token=" + token, {{"Host", host}, {"Origin", "null"}}, 403},
      {"/?token=" + token, {{"Host", host}}, 200},
      {"/?token=" + token, {{"Host", host}, {"Origin", "http://" + host}}, 200},
      // A cookie reaches every port of 127.0.0.1, so it is no proof of anything.
      {"/assets/app.js", {{"Host", host}, {"Cookie", "other=1; qrl_token=" + token}}, 401},
      {"/assets/app.js?token=" + token, {{"Host", host}}, 200},
      {"/assets/app.css?token=" + token, {{"Host", host}}, 200},
      {"/missing.js?token=" + token, {{"Host", host}}, 404},
  };
  for (const auto& c : cases) {
    const auto res = get(c.target, c.headers);
    // The map is sorted by header name, so the value printed is the cookie where there is one and
    // the host otherwise.
    EXPECT_EQ(res.result_int(), c.status) << c.target << " " << c.headers.begin()->second;
  }
  const auto page = get("/?token=" + token, {{"Host", host}});
  EXPECT_NE(page.body().find("<title>Quorrel</title>"), std::string::npos);
  // The token travels in the page's links and is not stored in a cookie.
  EXPECT_EQ(page.count(http::field::set_cookie), 0u);
  // The page's own links into its assets carry the token.
  EXPECT_NE(page.body().find("src=\"assets/app.js?token=" + token + "\""), std::string::npos);
  EXPECT_NE(page.body().find("href=\"assets/app.css?token=" + token + "\""), std::string::npos);
  // The page's body contains the token, so it must not be kept in a cache.
  EXPECT_EQ(std::string(page[http::field::cache_control]), "no-store");
}

TEST_F(WebShell, TwoInstancesKeepTheirTokensApart) {
  // A home of its own keeps the second process away from the first one's configuration and data.
  TempHome otherHome;
  Subprocess other{{QRL_HEADLESS_BIN, "--web", "--port", "0"},
                   {{"XDG_CONFIG_HOME", otherHome.configRoot().string()},
                    {"XDG_DATA_HOME", otherHome.dataRoot().string()}}};
  const auto line = other.readLine();
  ASSERT_TRUE(line.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{48}))")));
  const auto otherPort = static_cast<unsigned short>(std::stoi(m[1]));
  const std::string otherToken = m[2];
  // With equal tokens the 401 checks below would prove nothing, so the test stops here.
  ASSERT_NE(otherToken, token);
  const std::string otherHost = "127.0.0.1:" + std::to_string(otherPort);

  // Each instance serves its own page with its own token and refuses the other's.
  EXPECT_EQ(get("/assets/app.js?token=" + token, {{"Host", host}}).result_int(), 200u);
  EXPECT_EQ(get("/assets/app.js?token=" + otherToken, {{"Host", host}}).result_int(), 401u);
  const unsigned short ourPort = port;
  // get() connects to the port member, so pointing it at the other instance redirects the next two
  // requests. It has to be put back before the last check, which is about the first instance.
  port = otherPort;
  EXPECT_EQ(get("/?token=" + otherToken, {{"Host", otherHost}}).result_int(), 200u);
  EXPECT_EQ(get("/?token=" + token, {{"Host", otherHost}}).result_int(), 401u);
  port = ourPort;
  // Loading one instance's page does not disturb the other's.
  EXPECT_EQ(get("/?token=" + token, {{"Host", host}}).result_int(), 200u);
}

TEST_F(WebShell, WebSocketCarriesCallsAndEvents) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
  ws.handshake(host, "/ws?token=" + token);
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"id":1,"method":"AppVersion","args":[]})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"id":1,"result":"0.1.14"})");
  // A read appends to the buffer, so without this the next message would be joined to the one
  // before it.
  buffer.consume(buffer.size());

  ws.write(asio::buffer(std::string(R"({"id":2,"method":"DebugEmit","args":["scan:found",3]})")));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    ws.read(buffer);
    got.push_back(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
  // The event and the reply may arrive in either order. Sorting puts the text starting with
  // {"event" before the one starting with {"id", so each has a fixed place.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], R"({"event":"scan:found","payload":3})");
  EXPECT_EQ(got[1], R"({"id":2,"result":null})");

  // Text that is not JSON is answered with an error message on the same socket.
  ws.write(asio::buffer(std::string("{broken")));
  ws.read(buffer);
  EXPECT_NE(beast::buffers_to_string(buffer.data()).find("\"error\""), std::string::npos);
}

// Pages that open while events stream out (a reload during a scan) complete their handshake and then
// read every event from there on, none lost and none garbled.
TEST_F(WebShell, PagesOpeningDuringAFloodOfEventsReadEveryFrame) {
  asio::io_context floodIo;
  websocket::stream<tcp::socket> flood(floodIo);
  open(flood);
  // Turns off the delay TCP may add to small writes, so each call leaves at once and the events
  // follow each other closely.
  flood.next_layer().set_option(tcp::no_delay(true));
  std::atomic<bool> stop{false};
  // One event after another: each call's reply is awaited, so the events go out in their numbers' order.
  std::thread flooder([&] {
    beast::flat_buffer buffer;
    // The upper bound ends the thread even if the stop flag is not set.
    for (int n = 0; n < 20000 && !stop; ++n) {
      beast::error_code ec;
      flood.write(asio::buffer(R"({"id":)" + std::to_string(n) +
                               R"(,"method":"DebugEmit","args":["scan:found",)" + std::to_string(n) + "]}"),
                  ec);
      // Reads past the events this socket receives too, until the reply to call n. An event has no
      // id and yields -1, which equals no n because n starts at 0.
      for (bool replied = false; !replied && !ec;) {
        flood.read(buffer, ec);
        const auto frame = parseJson(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        replied = frame && frame->value("id", std::int64_t{-1}) == n;
      }
      if (ec) return;
    }
  });

  // Ends the flood on every way out of the test, failed assertions included.
  struct StopFlood {
    std::atomic<bool>& stop;
    std::thread& flooder;
    // The flag is set before the join, or the join could last for all 20000 calls. This object is
    // declared after the thread and so destroyed before it; a std::thread destroyed while still
    // joinable would terminate the whole test program.
    ~StopFlood() {
      stop = true;
      flooder.join();
    }
  } stopFlood{stop, flooder};

  for (int page = 0; page < 60; ++page) {
    SCOPED_TRACE(page);
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
    ws.handshake(host, "/ws?token=" + token, ec);
    ASSERT_FALSE(ec) << ec.message();
    // A page joins in the middle of the flood, so its first event may have any number. From then
    // on each must be one higher than the last: after 41 comes 42.
    std::int64_t previous = -1;
    // Counts events and not frames, so the increment sits in the inner loop. A frame with three
    // events moves it on by three, and the last frame may take it past ten.
    for (int i = 0; i < 10;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      ASSERT_FALSE(ec) << ec.message();
      const auto messages = messagesOf(beast::buffers_to_string(buffer.data()));
      ASSERT_FALSE(messages.empty());
      for (const auto& frame : messages) {
        ASSERT_EQ(frame.value("event", ""), "scan:found") << frame.dump();
        const std::int64_t n = frame["payload"].get<std::int64_t>();
        if (previous >= 0) {
          EXPECT_EQ(n, previous + 1);  // consecutive: nothing lost on the way
        }
        previous = n;
        ++i;
      }
    }
  }
}

// Events in quick succession share frames, in order, and a reply never overtakes an event held for the
// next frame: a caller that has its reply has seen the events its call emitted.
TEST_F(WebShell, EventsCloseTogetherShareFramesAndNeverOvertakeReplies) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> caller(ioc), listener(ioc);
  open(caller);
  // The listener has to be connected before the first call, because it is later expected to have
  // event 0.
  open(listener);
  caller.next_layer().set_option(tcp::no_delay(true));

  constexpr int kCalls = 300;
  beast::flat_buffer buffer;
  for (int n = 0; n < kCalls; ++n) {
    caller.write(asio::buffer(R"({"id":)" + std::to_string(n) +
                              R"(,"method":"DebugEmit","args":["scan:found",)" + std::to_string(n) + "]}"));
    // Reset for each call, so that an event from an earlier call cannot vouch for this reply.
    bool sawEvent = false;
    // Reads on until the reply to call n arrives. Its event may come in an earlier frame or
    // earlier in the same one; either way it must have been seen before the reply.
    for (bool replied = false; !replied;) {
      caller.read(buffer);
      for (const auto& m : messagesOf(beast::buffers_to_string(buffer.data()))) {
        if (m.contains("event")) {
          sawEvent = sawEvent || m["payload"].get<int>() == n;
        } else {
          ASSERT_EQ(m.value("id", -1), n) << m.dump();
          ASSERT_TRUE(sawEvent) << "the reply to call " << n << " came before its event";
          replied = true;
        }
      }
      buffer.consume(buffer.size());
    }
  }

  // The listener took no part: it reads every event once, in order, several to a frame.
  int next = 0;
  int frames = 0;
  // Nothing was read from this socket during the 300 calls, so the events have been waiting for
  // it. Comparing each number with the counter catches a lost, repeated or swapped event at once.
  while (next < kCalls) {
    listener.read(buffer);
    ++frames;
    for (const auto& m : messagesOf(beast::buffers_to_string(buffer.data()))) {
      ASSERT_EQ(m.value("event", ""), "scan:found") << m.dump();
      ASSERT_EQ(m["payload"].get<int>(), next);
      ++next;
    }
    buffer.consume(buffer.size());
  }
  // Fewer frames than events means that at least one frame held several; 299 frames for the 300
  // events would already do.
  EXPECT_LT(frames, kCalls);
}

TEST_F(WebShell, WebSocketHandshakeRefusedWithoutTokenOrFromForeignOrigin) {
  struct Case {
    const char* name;
    // The row with the foreign host sends no origin, so its 403 can come from the host check
    // alone.
    std::string target, host, origin;  // an empty origin sends none
    unsigned status;
  };
  const std::string self = "http://" + host;
  const Case cases[] = {
      {"foreign origin with the token", "/ws?token=" + token, host, "http://evil.example", 403},
      {"foreign host with the token", "/ws?token=" + token, "localhost:" + std::to_string(port), "", 403},
      {"no token", "/ws", host, self, 401},
      {"wrong token", "/ws?token=" + std::string(48, '0'), host, self, 401},
      {"no token and no origin", "/ws", host, "", 401},
      {"the page's own upgrade", "/ws?token=" + token, host, self, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The upgrade request written by hand, so the answer's status is read whatever it is.
    std::map<std::string, std::string> headers = {{"Host", c.host},
                                                  {"Connection", "Upgrade"},
                                                  {"Upgrade", "websocket"},
                                                  {"Sec-WebSocket-Version", "13"},
                                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    // A 101 answer has no body, so the plain HTTP read returns once the headers are in, as it does
    // not for a refusal that carries a body.
    const auto res = get(c.target, headers);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.status == 101) {
      // A server computes this value from the Sec-WebSocket-Key it was sent. The key above is
      // fixed, so the expected answer is fixed too.
      EXPECT_EQ(std::string(res[http::field::sec_websocket_accept]), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
  }
}

}  // namespace
}  // namespace qrl

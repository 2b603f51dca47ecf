// The byte-level pieces: CONNECT replies, SOCKS5 messages, forwarded header fields and targets.
#include <gtest/gtest.h>

#include "endpoint/connect_reply.h"
#include "endpoint/dialer.h"
#include "endpoint/http_message.h"
#include "endpoint/socks5.h"

namespace qrl::endpoint {
namespace {

TEST(ConnectStatus, AcceptsA200AnywhereOrAtTheEnd) {
  struct Case {
    const char* line;
    bool ok;
  };
  // The 200 must stand as a word with something in front of it: "2000" fails on the extra digit,
  // and a bare "200" fails although it ends the line.
  for (const Case& c : {
           Case{"HTTP/1.0 200 Connection established", true},
           Case{"HTTP/1.1 200", true},
           Case{"HTTP/1.1 200  \t", true},
           Case{"HTTP/1.1 200 OK", true},
           Case{"HTTP/1.1 407 Proxy Authentication Required", false},
           Case{"HTTP/1.1 2000 OK", false},
           Case{"HTTP/1.1 403 200", true},  // the accepted forms are loose on purpose
           Case{"", false},
           Case{"200", false},
       }) {
    EXPECT_EQ(connectStatusOk(c.line), c.ok) << c.line;
  }
}

// Feeds single bytes and stops at the first one that settles the state. That byte is counted, so
// `used` is exactly what the reader consumed; if the bytes run out first, the result is still
// kNeedMore.
ConnectReplyReader::State feedAll(ConnectReplyReader& r, std::string_view bytes, std::size_t& used) {
  used = 0;
  for (const char c : bytes) {
    ++used;
    if (r.feed(c) != ConnectReplyReader::State::kNeedMore) break;
  }
  return r.state();
}

TEST(ConnectReplyReader, StopsAtTheBlankLineLeavingTheTunnelBytes) {
  ConnectReplyReader r;
  const std::string reply = "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n";
  std::size_t used = 0;
  EXPECT_EQ(feedAll(r, reply + "TARGET BYTES", used), ConnectReplyReader::State::kEstablished);
  // Consuming even one byte more would take it from the tunnel, and the client would miss the
  // start of the target's data.
  EXPECT_EQ(used, reply.size());
}

TEST(ConnectReplyReader, BareLineFeedsAndStrayCarriageReturnsAreAccepted) {
  ConnectReplyReader r;
  std::size_t used = 0;
  // The carriage return inside "2\r00" is dropped, so the status still reads 200. The last line
  // holds one space and still counts as the blank line that ends the head.
  EXPECT_EQ(feedAll(r, "HTTP/1.0 2\r00 OK\nX: y\n \r\n", used), ConnectReplyReader::State::kEstablished);
}

TEST(ConnectReplyReader, RefusalCarriesTheTrimmedStatusLine) {
  ConnectReplyReader r;
  std::size_t used = 0;
  // No blank line follows: a refusal is settled at the end of the status line, without waiting for
  // the rest of the head.
  EXPECT_EQ(feedAll(r, "  HTTP/1.1 407 Proxy Authentication Required \r\n", used),
            ConnectReplyReader::State::kFailed);
  EXPECT_EQ(r.error(), "upstream CONNECT: HTTP/1.1 407 Proxy Authentication Required");
}

TEST(ConnectReplyReader, BoundsLinesAndTheWholeHead) {
  {
    ConnectReplyReader r;
    std::size_t used = 0;
    EXPECT_EQ(feedAll(r, "HTTP/1.1 200 " + std::string(kMaxReplyLine, 'a'), used),
              ConnectReplyReader::State::kFailed);
    EXPECT_EQ(r.error(), "upstream CONNECT: reply line too long");
    // The reader gives up at most one byte past the limit, so a peer that sends no line feed
    // cannot make it buffer without end.
    EXPECT_LE(used, kMaxReplyLine + 1);
  }
  {
    ConnectReplyReader r;
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Each round adds 112 bytes (10 + 100 + 2) and no blank line ever comes, so the limit on the
    // whole head has to stop the reader.
    while (head.size() <= kMaxReplyHeader)
      head += "X-Filler: " + std::string(100, 'b') + "\r\n";
    std::size_t used = 0;
    EXPECT_EQ(feedAll(r, head, used), ConnectReplyReader::State::kFailed);
    EXPECT_EQ(r.error(), "upstream CONNECT: reply header too long");
  }
}

TEST(ConnectReplyReader, EndOfStreamMidLineStillJudgesTheStatusLine) {
  ConnectReplyReader r;
  std::size_t used = 0;
  // Without a line feed the status line is still open, so feeding alone gives no verdict; finish()
  // has to judge the partial line.
  feedAll(r, "HTTP/1.1 502 Bad Gateway", used);
  EXPECT_EQ(r.finish(), ConnectReplyReader::State::kFailed);
  EXPECT_EQ(r.error(), "upstream CONNECT: HTTP/1.1 502 Bad Gateway");
  ConnectReplyReader ok;
  feedAll(ok, "HTTP/1.1 200 OK\r\nVia: x", used);
  // The status was 200, but the head never reached its blank line, so the tunnel does not count as
  // established.
  EXPECT_EQ(ok.finish(), ConnectReplyReader::State::kFailed);
}

TEST(HttpConnectRequest, CredentialsOnlyWhenTheRecordHasThem) {
  scrape::Proxy plain;
  plain.Host = "203.0.113.1";
  plain.Port = 3128;
  EXPECT_EQ(
      httpConnectRequest("example.com:443", plain),
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  scrape::Proxy withAuth = plain;
  withAuth.User = "user";
  // The colon in the password is kept: the encoded text is "user:pa:ss", which a receiver splits
  // at the first colon.
  withAuth.Pass = "pa:ss";
  withAuth.HasAuth = true;
  EXPECT_EQ(httpConnectRequest("example.com:443", withAuth),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(ForwardTarget, DerivesHostPortAndBothRequestForms) {
  // In HTTP the origin form is what a target server receives, and the absolute form is what a
  // further proxy receives.
  struct Case {
    const char* target;
    const char* host;
    const char* hostPort;
    const char* origin;
    const char* absolute;
  };
  // The default port, 80 or 443, shows up in hostPort but is not added to the absolute form. The
  // scheme is lowered while the host keeps its letter case, user info and fragment are dropped,
  // and a missing path becomes "/", even in front of a query.
  for (const Case& c : {
           Case{"http://example.com/a?b=1", "", "example.com:80", "/a?b=1", "http://example.com/a?b=1"},
           Case{"https://example.com/x", "", "example.com:443", "/x", "https://example.com/x"},
           Case{"HTTP://Example.com:8080", "", "Example.com:8080", "/", "http://Example.com:8080/"},
           Case{"http://[2001:db8::1]/", "", "[2001:db8::1]:80", "/", "http://[2001:db8::1]/"},
           Case{"http://user:pw@example.com/p#frag", "", "example.com:80", "/p", "http://example.com/p"},
           Case{"/path", "example.org:81", "example.org:81", "/path", "http://example.org:81/path"},
           Case{"http://example.com?q", "", "example.com:80", "/?q", "http://example.com/?q"},
       }) {
    SCOPED_TRACE(c.target);
    auto t = forwardTarget(c.target, c.host);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->hostPort(), c.hostPort);
    EXPECT_EQ(t->originForm, c.origin);
    EXPECT_EQ(t->absoluteForm, c.absolute);
  }
}

TEST(ForwardTarget, RefusesWhatCannotBeForwarded) {
  struct Case {
    const char* target;
    const char* host;
    const char* error;
  };
  // An IPv6 address without brackets is refused because its colons cannot be told from a port
  // separator. Line breaks in a Host value would split the forwarded head; the message shows them
  // escaped. The forms "example.com:443" and "*" belong to CONNECT and OPTIONS.
  for (const Case& c : {
           Case{"/path", "", "missing target host"},
           Case{"ftp://example.com/", "", "unsupported protocol scheme \"ftp\""},
           Case{"http://exa mple.com/", "", "invalid target host \"exa mple.com\""},
           Case{"http://2001:db8::1/", "", "invalid target host \"2001:db8::1\""},
           Case{"http://example.com:0/", "", "invalid target port \"0\""},
           Case{"http://example.com:99999/", "", "invalid target port \"99999\""},
           Case{"/x", "a.com\r\nX: y", "invalid target host \"a.com\\r\\nX: y\""},
           Case{"example.com:443", "example.com:443", "invalid request target \"example.com:443\""},
           Case{"*", "example.com", "invalid request target \"*\""},
       }) {
    SCOPED_TRACE(c.target);
    auto t = forwardTarget(c.target, c.host);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(ForwardedFields, DropsHopByHopFieldsAndThoseConnectionNames) {
  // X-Private goes because the Connection value names it. Host and Content-Length are left out as
  // well, although they are not hop-by-hop, while Content-Encoding stays because it describes the
  // body itself.
  const HeaderList in = {{"Host", "a"},
                         {"Connection", "keep-alive, X-Private"},
                         {"X-Private", "secret"},
                         {"Keep-Alive", "timeout=5"},
                         {"Proxy-Connection", "keep-alive"},
                         {"Proxy-Authorization", "Basic x"},
                         {"TE", "trailers"},
                         {"Trailer", "X"},
                         {"Transfer-Encoding", "chunked"},
                         {"Upgrade", "websocket"},
                         {"Content-Length", "3"},
                         {"Content-Encoding", "gzip"},
                         {"Accept", "*/*"},
                         {"accept", "text/html"}};
  // The two Accept fields are neither merged nor respelled.
  const HeaderList expected = {{"Content-Encoding", "gzip"}, {"Accept", "*/*"}, {"accept", "text/html"}};
  EXPECT_EQ(forwardedFields(in), expected);
}

TEST(NamesEndpoint, LoopbackNamesAndAddressesWithTheEndpointPort) {
  struct Case {
    const char* host;
    bool self;
  };
  for (const Case& c :
       {Case{"127.0.0.1:8899", true}, Case{"localhost:8899", true}, Case{"LOCALHOST.:8899", true},
        Case{"app.localhost:8899", true}, Case{"[::1]:8899", true}, Case{"127.8.9.10:8899", true},
        Case{"127.0.0.1:8898", false}, Case{"127.0.0.1", false}, Case{"example.com:8899", false},
        Case{"203.0.113.5:8899", false}, Case{"", false}}) {
    EXPECT_EQ(namesEndpoint(c.host, 8899), c.self) << c.host;
  }
  EXPECT_TRUE(namesEndpoint("localhost", 80));
}

TEST(ErrorReply, PlainTextThatClosesTheConnection) {
  // The length of 27 is the 26 characters of the message plus the line feed added after it.
  EXPECT_EQ(errorReply(503, "no working proxies in pool"),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 27\r\nConnection: close\r\n\r\n"
            "no working proxies in pool\n");
}

TEST(Socks5Client, MessagesAndReplies) {
  // The explicit lengths matter throughout: built from a plain literal, a std::string would end at
  // the first zero byte.
  EXPECT_EQ(socks5Greeting(false), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(socks5Greeting(true), std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(*socks5ConnectRequest("203.0.113.7:443"),
            std::string("\x05\x01\x00\x01\xcb\x00\x71\x07\x01\xbb", 10));
  // Type 3 carries a name behind its length byte; 0x0b is 11, the length of example.com.
  EXPECT_EQ(*socks5ConnectRequest("example.com:80"),
            std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + std::string("\x00\x50", 2));
  // The byte at offset 3 is the address type, and 4 stands for IPv6.
  EXPECT_EQ(socks5ConnectRequest("[2001:db8::1]:80")->substr(3, 1), "\x04");
  EXPECT_EQ(*socks5AuthRequest("u", "pw"), std::string("\x01\x01u\x02pw", 6));
  // Each length travels in one byte, so 255 is the longest user name that fits.
  EXPECT_FALSE(socks5AuthRequest(std::string(256, 'u'), ""));

  EXPECT_EQ(*socks5MethodChoice(std::string("\x05\x00", 2), false), 0);
  EXPECT_EQ(*socks5MethodChoice(std::string("\x05\x02", 2), true), 2);
  // The server chose a method that was not offered, so there are no credentials to go on with.
  EXPECT_EQ(socks5MethodChoice(std::string("\x05\x02", 2), false).error().message(),
            "socks5: unsupported authentication method 2");
  EXPECT_EQ(socks5MethodChoice(std::string("\x05\xff", 2), true).error().message(),
            "socks5: no acceptable authentication methods");
  EXPECT_FALSE(socks5MethodChoice(std::string("\x04\x00", 2), false));
  EXPECT_TRUE(socks5AuthReply(std::string("\x01\x00", 2)));
  EXPECT_FALSE(socks5AuthReply(std::string("\x01\x01", 2)));

  // Five bytes are enough to know the full length: 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22 for
  // IPv6. For a name the fifth byte is its length, here 4 + 1 + 5 + 2 = 12.
  EXPECT_EQ(*socks5ReplyLength(std::string("\x05\x00\x00\x01\x00", 5)), 10U);
  EXPECT_EQ(*socks5ReplyLength(std::string("\x05\x00\x00\x04\x00", 5)), 22U);
  EXPECT_EQ(*socks5ReplyLength(std::string("\x05\x00\x00\x03\x05", 5)), 12U);
  EXPECT_EQ(socks5ReplyLength(std::string("\x05\x05\x00\x01\x00", 5)).error().message(),
            "socks5: connection refused");
  // With an unknown address type the length cannot be worked out, so the reply is refused.
  EXPECT_FALSE(socks5ReplyLength(std::string("\x05\x00\x00\x09\x00", 5)));
}

// Feeds the client's bytes in pieces of `step` and collects the server's replies.
struct Handshake {
  Socks5ServerHandshake hs;
  // `buffered` holds the bytes the handshake has not used yet and carries them over to the next
  // piece.
  std::string buffered, replies;
  Socks5ServerHandshake::State run(const std::string& bytes, std::size_t step) {
    Socks5ServerHandshake::State state = Socks5ServerHandshake::State::kNeedMore;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      buffered += bytes.substr(i, step);
      // One piece can hold several messages, and a reply may come before the later ones are read.
      // After a reply the loop therefore tries the remaining bytes again, and waits for more input
      // once a call neither replies nor settles.
      for (;;) {
        std::size_t used = 0;
        auto s = hs.advance(buffered, used);
        // Used bytes must go before the next call, or the same message would be read twice.
        buffered.erase(0, used);
        replies += s.reply;
        state = s.state;
        if (state != Socks5ServerHandshake::State::kNeedMore || s.reply.empty()) break;
      }
      if (state != Socks5ServerHandshake::State::kNeedMore) break;
    }
    return state;
  }
};

TEST(Socks5Server, NoAuthenticationConnectInAnyPieces) {
  const std::string client = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03\x0b", 5) +
                             "example.com" + std::string("\x01\xbb", 2);
  // The client sends 21 bytes in all. Step 1 splits each message, step 3 ends exactly with the
  // greeting, and step 100 delivers everything at once.
  for (std::size_t step : {1U, 3U, 100U}) {
    Handshake h;
    ASSERT_EQ(h.run(client, step), Socks5ServerHandshake::State::kConnect) << step;
    EXPECT_EQ(h.replies, std::string("\x05\x00", 2));
    EXPECT_EQ(h.hs.target(), "example.com:443");
    EXPECT_EQ(h.hs.user(), "");
  }
}

TEST(Socks5Server, UserNameIsAskedForWhenOfferedAndNamesTheSession) {
  // The pieces are joined with + partly because of the hex escapes: in "\x03any" the letter a
  // would be read as another hex digit. The address is 4 + 11 + 1 = 16 bytes.
  const std::string client = std::string("\x05\x02\x00\x02", 4) + std::string("\x01\x04") + "sess" +
                             std::string("\x03") + "any" + std::string("\x05\x01\x00\x04", 4) +
                             std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" +
                             std::string("\x00\x50", 2);
  Handshake h;
  ASSERT_EQ(h.run(client, 1), Socks5ServerHandshake::State::kConnect);
  // Two replies in a row: 05 02 selects the user name method although 00 was offered too, and 01
  // 00 accepts the credentials.
  EXPECT_EQ(h.replies, std::string("\x05\x02\x01\x00", 4));
  EXPECT_EQ(h.hs.user(), "sess");
  EXPECT_EQ(h.hs.target(), "[2001:db8::1]:80");
}

TEST(Socks5Server, RefusalsCarryTheRightReply) {
  struct Case {
    std::string client;
    std::string replies;
  };
  const std::string greet("\x05\x01\x00", 3);
  // Where the greeting was accepted, the expected bytes start with its 05 00 reply and the refusal
  // follows. The lengths count the whole request, such as 5 + 11 + 2 = 18 for the name with a line
  // break in it.
  for (const Case& c : {
           Case{std::string("\x05\x01\x01", 3), std::string("\x05\xff", 2)},  // GSSAPI only
           Case{greet + std::string("\x05\x02\x00\x01\x01\x02\x03\x04\x00\x50", 10),
                std::string("\x05\x00", 2) + socks5ServerReply(kSocks5CommandNotSupported)},  // BIND
           Case{greet + std::string("\x05\x01\x00\x07\x00", 5),
                std::string("\x05\x00", 2) + socks5ServerReply(kSocks5AddressNotSupported)},
           Case{std::string("\x05\x00", 2), ""},  // no methods at all
           // A name that would add a line or a port to the upstream's request.
           Case{greet + std::string("\x05\x01\x00\x03\x0b"
                                    "a.com\r\nX: y"
                                    "\x01\xbb",
                                    18),
                std::string("\x05\x00", 2) + socks5ServerReply(kSocks5HostUnreachable)},
           Case{greet + std::string("\x05\x01\x00\x03\x09"
                                    "a.com:443"
                                    "\x01\xbb",
                                    16),
                std::string("\x05\x00", 2) + socks5ServerReply(kSocks5HostUnreachable)},
       }) {
    Handshake h;
    // Feeding single bytes also shows that an incomplete request is not refused too early: the
    // replies must match exactly.
    EXPECT_EQ(h.run(c.client, 1), Socks5ServerHandshake::State::kFailed);
    EXPECT_EQ(h.replies, c.replies);
  }
}

}  // namespace
}  // namespace qrl::endpoint

// Feeds arbitrary bytes to what the local endpoint reads from outside: a client's request head (and
// what is derived from it), an upstream's CONNECT reply, both sides of SOCKS5, and Basic credentials.
// The first byte picks the reader; the checks are the properties the endpoint relies on.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "endpoint/base64.h"
#include "endpoint/client_session.h"
#include "endpoint/connect_reply.h"
#include "endpoint/http_message.h"
#include "endpoint/picker.h"
#include "endpoint/socks5.h"
#include "net/socket.h"

namespace {

namespace http = boost::beast::http;
using namespace qrl::endpoint;

// Aborting is what makes libFuzzer report a crash and keep the input. Unlike assert, the check
// stays active when NDEBUG is defined.
void require(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Space (0x20) counts as well, being below 0x21. The cast matters where char is signed: a byte
// such as 0x80 would otherwise be negative and pass for a control byte.
bool hasControl(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return true;
  return false;
}

void requestHead(std::string_view in) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kMaxRequestHead);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are streamed, never held
  boost::system::error_code ec;
  // The whole input goes in at once, so a head that is cut short or malformed ends the run here;
  // the checks below need a complete set of fields.
  parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_header_done()) return;
  auto& req = parser.get();
  const std::string key = stickyKeyFor(req[http::field::proxy_authorization], "127.0.0.1");
  require(key.rfind("u:", 0) == 0 || key == "ip:127.0.0.1", "session key form");
  HeaderList fields;
  for (const auto& f : req)
    fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  for (const auto& [name, value] : forwardedFields(fields)) {
    require(!qrl::equalsIgnoreCaseAscii(name, "proxy-authorization"), "credentials never forwarded");
    require(!qrl::equalsIgnoreCaseAscii(name, "host"), "Host written by the forwarder only");
  }
  (void)namesEndpoint(req[http::field::host], 8899);
  auto target = forwardTarget(req.target(), req[http::field::host]);
  // Refusing a target is a valid outcome; the properties below bind only a target that was
  // accepted.
  if (!target) return;
  require(!hasControl(target->hostPort()), "host:port has no blanks or control bytes");
  require(target->absoluteForm.rfind(target->scheme + "://", 0) == 0, "absolute form starts with the scheme");
  require(!target->originForm.empty() && target->originForm.front() == '/', "origin form starts with /");
  require(qrl::net::splitHostPort(target->hostPort()).ok(), "host:port splits again");
}

void connectReply(std::string_view in) {
  ConnectReplyReader reader;
  std::size_t used = 0;
  for (const char c : in) {
    ++used;
    if (reader.feed(c) != ConnectReplyReader::State::kNeedMore) break;
  }
  // The extra one allows for the byte that crosses the limit: it has to be fed, and so counted,
  // before the reader can refuse it.
  require(used <= kMaxReplyHeader + 1, "reply head bounded");
  // The input may stop in mid-reply. finish() tells the reader that nothing more will come, and
  // after it the state must be a decision, as the last check demands.
  if (reader.state() == ConnectReplyReader::State::kNeedMore) (void)reader.finish();
  require(reader.state() != ConnectReplyReader::State::kFailed || !reader.error().empty(),
          "failure has a text");
  require(reader.state() != ConnectReplyReader::State::kNeedMore, "end of input decides");
}

void socks5Server(std::string_view in) {
  Socks5ServerHandshake hs;
  std::string buffered;
  // Bytes arrive in pieces of varying size, as they would from the network.
  std::size_t pos = 0, step = 1;
  while (pos < in.size()) {
    buffered.append(in.substr(pos, step));
    pos += step;
    // Piece sizes run 1, 2, ... 7 and then 1 again (7 % 7 + 1), so message boundaries fall at
    // varying places within the pieces.
    step = step % 7 + 1;
    // One piece can complete more than one message, so advance() is called again after each reply.
    // An empty reply without a final state means that more bytes are needed.
    for (;;) {
      std::size_t used = 0;
      const auto s = hs.advance(buffered, used);
      require(used <= buffered.size(), "never consumes more than given");
      buffered.erase(0, used);
      if (s.state == Socks5ServerHandshake::State::kConnect) {
        require(qrl::net::splitHostPort(hs.target()).ok(), "target splits");
        return;
      }
      if (s.state == Socks5ServerHandshake::State::kFailed) return;
      if (s.reply.empty()) break;
    }
  }
}

void socks5Client(std::string_view in) {
  (void)socks5MethodChoice(in.substr(0, 2), true);
  (void)socks5AuthReply(in.substr(0, 2));
  if (in.size() >= 5) {
    auto length = socks5ReplyLength(in.substr(0, 5));
    // The bounds are those of a reply with a domain name: 4 fixed bytes, a length byte, 0 to 255
    // name bytes and 2 port bytes, hence 7 to 262.
    if (length) require(*length >= 7 && *length <= 4 + 1 + 255 + 2, "reply length in range");
  }
  (void)socks5ConnectRequest(in);
}

void credentials(std::string_view in) {
  (void)proxyAuthUser(in);
  // Each group of four characters gives three bytes, less one per trailing '='. "TQ==" gives 3 -
  // (4 - 1 - 1) = 1. For empty input npos wraps around in the unsigned arithmetic and the result
  // is 0.
  if (const auto decoded = decodeBase64(in))
    require(decoded->size() == in.size() / 4 * 3 - (in.size() - in.find_last_not_of('=') - 1),
            "decoded length");
  require(*decodeBase64(encodeBase64(in)) == in, "Base64 round trip of any bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      requestHead(in);
      break;
    case 1:
      connectReply(in);
      break;
    case 2:
      socks5Server(in);
      break;
    case 3:
      socks5Client(in);
      break;
    default:
      credentials(in);
      break;
  }
  return 0;
}

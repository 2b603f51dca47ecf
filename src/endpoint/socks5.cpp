/*
 * Builds and parses SOCKS5 messages for both ends of a proxy connection, without doing any I/O
 * itself. Towards an upstream, the free functions produce the greeting, the optional login and the
 * CONNECT request, and check each answer. Towards a client, Socks5ServerHandshake moves from
 * greeting through optional login to request, handling at most one message per call. Its caller
 * must drop the consumed bytes before calling again, since each phase reads from the start of the
 * input.
 */
#include "endpoint/socks5.h"

#include "base/format.h"
#include "base/strings.h"
#include "endpoint/http_message.h"
#include "net/ip_address.h"
#include "net/socket.h"

namespace qrl::endpoint {
namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kUserPass = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;

std::uint8_t byteAt(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

}  // namespace

std::string socks5Greeting(bool withAuth) {
  std::string g{char(kVersion)};
  // The second byte counts the methods that follow, so it must match the number appended.
  if (withAuth) {
    g += char(2);
    g += char(kNoAuth);
    g += char(kUserPass);
  } else {
    g += char(1);
    g += char(kNoAuth);
  }
  return g;
}

Expected<std::uint8_t> socks5MethodChoice(std::string_view reply, bool withAuth) {
  if (reply.size() != 2 || byteAt(reply, 0) != kVersion)
    return Error("socks5: unexpected protocol version " +
                 std::to_string(reply.empty() ? 0 : byteAt(reply, 0)));
  const std::uint8_t method = byteAt(reply, 1);
  // A choice of user name and password counts only if it was offered; otherwise there would be no
  // credentials to send.
  if (method == kNoAuth || (method == kUserPass && withAuth)) return method;
  if (method == kNoAcceptable) return Error("socks5: no acceptable authentication methods");
  return Error("socks5: unsupported authentication method " + std::to_string(method));
}

Expected<std::string> socks5AuthRequest(std::string_view user, std::string_view pass) {
  // Each length travels in a single byte, hence the limit of 255. An empty password is allowed and
  // is sent as length 0.
  if (user.empty() || user.size() > 255 || pass.size() > 255)
    return Error("socks5: invalid username/password");
  std::string r{char(0x01), char(user.size())};
  r += user;
  r += char(pass.size());
  r += pass;
  return r;
}

Status socks5AuthReply(std::string_view reply) {
  if (reply.size() != 2 || byteAt(reply, 1) != 0x00)
    return Error("socks5: username/password authentication failed");
  return {};
}

Expected<std::string> socks5ConnectRequest(std::string_view target) {
  auto hp = net::splitHostPort(target);
  if (!hp) return hp.error();
  const auto port = parseInt(hp->port);
  if (!port || *port < 0 || *port > 65535) return errorf("socks5: invalid port %q", {hp->port});
  std::string r{char(kVersion), char(0x01), char(0x00)};
  // A literal address is sent as raw bytes, while a name is sent as text for the upstream to
  // resolve. For example.com:443 the request is 05 01 00 03 0B, the 11 name bytes, then 01 BB.
  if (const auto ip = net::IpAddress::parse(hp->host)) {
    if (ip->isV4()) {
      r += char(0x01);
      const auto v4 = *ip->asV4();
      r.append(reinterpret_cast<const char*>(v4.data()), v4.size());
    } else {
      r += char(0x04);
      r.append(reinterpret_cast<const char*>(ip->bytes().data()), ip->bytes().size());
    }
  } else {
    if (hp->host.empty() || hp->host.size() > 255) return errorf("socks5: invalid host name %q", {hp->host});
    r += char(0x03);
    r += char(hp->host.size());
    r += hp->host;
  }
  r += char((*port >> 8) & 0xFF);
  r += char(*port & 0xFF);
  return r;
}

std::string socks5ReplyText(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown code " + std::to_string(code);
  }
}

Expected<std::size_t> socks5ReplyLength(std::string_view head) {
  // Five bytes are needed because the fifth holds the name's length when the address type is 3.
  // The result counts the whole reply including these bytes: 10 for IPv4, 22 for IPv6, and 18 for
  // an 11-character name.
  if (head.size() < 5 || byteAt(head, 0) != kVersion) return Error("socks5: malformed reply");
  if (byteAt(head, 1) != kSocks5Succeeded) return Error("socks5: " + socks5ReplyText(byteAt(head, 1)));
  switch (byteAt(head, 3)) {
    case 0x01:
      return std::size_t{4 + 4 + 2};
    case 0x04:
      return std::size_t{4 + 16 + 2};
    case 0x03:
      return std::size_t{4 + 1 + 2} + byteAt(head, 4);
    default:
      return Error("socks5: unknown address type " + std::to_string(byteAt(head, 3)));
  }
}

std::string socks5ServerReply(std::uint8_t code) {
  return std::string{char(kVersion), char(code), 0, 0x01, 0, 0, 0, 0, 0, 0};
}

Socks5ServerHandshake::Step Socks5ServerHandshake::advance(std::string_view in, std::size_t& consumed) {
  consumed = 0;
  Step step;
  switch (phase_) {
    case Phase::kGreeting: {
      // Too few bytes leave the phase and consumed unchanged, so the caller can retry with the
      // same input once more has arrived.
      if (in.size() < 2) return step;
      if (byteAt(in, 0) != kVersion || byteAt(in, 1) == 0) {
        phase_ = Phase::kDone;
        step.state = State::kFailed;
        return step;
      }
      const std::size_t n = byteAt(in, 1);
      // The whole method list must be present before choosing: 05 02 00 02 needs 4 bytes, and user
      // name and password wins over no authentication.
      if (in.size() < 2 + n) return step;
      bool noAuth = false, userPass = false;
      for (std::size_t i = 0; i < n; ++i) {
        noAuth = noAuth || byteAt(in, 2 + i) == kNoAuth;
        userPass = userPass || byteAt(in, 2 + i) == kUserPass;
      }
      consumed = 2 + n;
      // A user name names a session, so it is asked for whenever the client can give one.
      if (userPass) {
        phase_ = Phase::kAuth;
        step.reply = {char(kVersion), char(kUserPass)};
      } else if (noAuth) {
        phase_ = Phase::kRequest;
        step.reply = {char(kVersion), char(kNoAuth)};
      } else {
        phase_ = Phase::kDone;
        step.state = State::kFailed;
        step.reply = {char(kVersion), char(kNoAcceptable)};
      }
      return step;
    }
    case Phase::kAuth: {
      if (in.size() < 2) return step;
      const std::size_t ulen = byteAt(in, 1);
      // The password's length sits behind the user name, so the name must be complete before it
      // can be read. User bob with password xy takes 3 + 3 + 2 = 8 bytes.
      if (in.size() < 2 + ulen + 1) return step;
      const std::size_t plen = byteAt(in, 2 + ulen);
      if (in.size() < 3 + ulen + plen) return step;
      consumed = 3 + ulen + plen;
      if (byteAt(in, 0) != 0x01) {
        phase_ = Phase::kDone;
        step.state = State::kFailed;
        step.reply = {char(0x01), char(0x01)};
        return step;
      }
      // The password is not checked: the user name only names the session.
      user_ = std::string(in.substr(2, ulen));
      phase_ = Phase::kRequest;
      step.reply = {char(0x01), char(0x00)};
      return step;
    }
    case Phase::kRequest: {
      // The fifth byte is a name's length or the first address byte, and valid requests are longer
      // than this, so waiting for it cannot stall one.
      if (in.size() < 5) return step;
      if (byteAt(in, 0) != kVersion) {
        phase_ = Phase::kDone;
        step.state = State::kFailed;
        return step;
      }
      std::size_t addrLen = 0;
      const std::uint8_t atyp = byteAt(in, 3);
      if (atyp == 0x01) {
        addrLen = 4;
      } else if (atyp == 0x04) {
        addrLen = 16;
      } else if (atyp == 0x03) {
        // The length byte counts as part of the address: an 11-character name gives 12, and the
        // whole request is 4 + 12 + 2 = 18 bytes.
        addrLen = 1 + std::size_t{byteAt(in, 4)};
      } else {
        phase_ = Phase::kDone;
        step.state = State::kFailed;
        step.reply = socks5ServerReply(kSocks5AddressNotSupported);
        return step;
      }
      if (in.size() < 4 + addrLen + 2) return step;
      consumed = 4 + addrLen + 2;
      // Set before the remaining checks, so the handshake is over whichever way they turn out.
      phase_ = Phase::kDone;
      if (byteAt(in, 1) != 0x01) {
        step.state = State::kFailed;
        step.reply = socks5ServerReply(kSocks5CommandNotSupported);
        return step;
      }
      std::string host;
      if (atyp == 0x01) {
        host = net::IpAddress::v4(byteAt(in, 4), byteAt(in, 5), byteAt(in, 6), byteAt(in, 7)).toString();
      } else if (atyp == 0x04) {
        std::array<std::uint8_t, 16> b{};
        for (std::size_t i = 0; i < 16; ++i)
          b[i] = byteAt(in, 4 + i);
        // Brackets separate the address's own colons from the one before the port, as in
        // [::1]:443.
        host = "[" + net::IpAddress::v6(b).toString() + "]";
      } else {
        host = std::string(in.substr(5, addrLen - 1));
        // The name travels on in an upstream's CONNECT line or SOCKS request: only the characters of a
        // host name, so no client can add a line, a port or a second address to it.
        if (!plainHostName(host)) {
          step.state = State::kFailed;
          step.reply = socks5ServerReply(kSocks5HostUnreachable);
          return step;
        }
      }
      // The port arrives high byte first: 01 BB is 256 + 187 = 443.
      const unsigned port = (unsigned{byteAt(in, 4 + addrLen)} << 8) | byteAt(in, 5 + addrLen);
      target_ = host + ":" + std::to_string(port);
      step.state = State::kConnect;
      return step;
    }
    case Phase::kDone:
      // The handshake serves one request; calling again after it ended reports failure and
      // consumes nothing.
      step.state = State::kFailed;
      return step;
  }
  return step;
}

}  // namespace qrl::endpoint

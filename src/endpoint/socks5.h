// SOCKS5 (RFC 1928 CONNECT, RFC 1929 user name and password): the messages the endpoint sends to SOCKS5
// upstreams, the checks of their replies, and the server side spoken to local SOCKS5 clients. Every
// parser works on bytes already received and never reads beyond what it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl::endpoint {

// --- client side (towards an upstream) ---

// VER 5 and the methods offered: no authentication, plus user name/password when `withAuth`.
std::string socks5Greeting(bool withAuth);
// The chosen method from the 2-byte answer, or the error to report.
Expected<std::uint8_t> socks5MethodChoice(std::string_view reply, bool withAuth);
// RFC 1929 request; fails when the user name or password is longer than 255 bytes.
Expected<std::string> socks5AuthRequest(std::string_view user, std::string_view pass);
Status socks5AuthReply(std::string_view reply);
// CONNECT for "host:port": an IP literal as an address, anything else as a domain name.
Expected<std::string> socks5ConnectRequest(std::string_view target);
// From the first 5 bytes of the reply: the reply's whole length, or the error it carries.
Expected<std::size_t> socks5ReplyLength(std::string_view head);
// The text of a reply code ("connection refused", ...).
std::string socks5ReplyText(std::uint8_t code);

// --- server side (towards a local client) ---

inline constexpr std::uint8_t kSocks5Succeeded = 0x00;
inline constexpr std::uint8_t kSocks5GeneralFailure = 0x01;
inline constexpr std::uint8_t kSocks5HostUnreachable = 0x04;
inline constexpr std::uint8_t kSocks5CommandNotSupported = 0x07;
inline constexpr std::uint8_t kSocks5AddressNotSupported = 0x08;

// Drives the server's half of the handshake over whatever bytes have arrived. Each call consumes what
// it can and says what to do next; the caller writes `reply` when it is not empty, then feeds more
// bytes or acts on the final state.
class Socks5ServerHandshake {
 public:
  enum class State { kNeedMore, kConnect, kFailed };
  struct Step {
    State state = State::kNeedMore;
    std::string reply;  // bytes to write to the client now
  };

  // `input` is what is buffered; `consumed` is set to the number of bytes used.
  Step advance(std::string_view input, std::size_t& consumed);

  // Once kConnect: the requested "host:port" (an IPv6 host in brackets) and the session's user name.
  const std::string& target() const { return target_; }
  const std::string& user() const { return user_; }

 private:
  enum class Phase { kGreeting, kAuth, kRequest, kDone };
  Phase phase_ = Phase::kGreeting;
  std::string target_;
  std::string user_;
};

// The server's reply to CONNECT with the given code and an all-zero IPv4 bound address.
std::string socks5ServerReply(std::uint8_t code);

}  // namespace qrl::endpoint

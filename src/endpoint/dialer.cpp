/*
 * Opens a connection through an upstream proxy and hands the connected socket, or the last error,
 * to a handler. A dial walks its protocol list: each attempt connects, runs that protocol's
 * exchange through chained writes and reads, and either succeeds or moves on to the next entry
 * with a new socket. Pending operations hold a shared pointer to the dial, which keeps it alive,
 * while the caller's handle refers to it weakly. Cancelling and timing out both work by closing
 * the socket, so that the pending operation completes and its handler sees which flag was set.
 */
#include "endpoint/dialer.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "endpoint/base64.h"
#include "endpoint/connect_reply.h"
#include "endpoint/socks5.h"
#include "endpoint/upstream_address.h"
#include "net/ip_address.h"
#include "net/socket.h"

namespace qrl::endpoint {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Credentials are sent as the base64 of user, colon, password: "u" and "p" give "u:p", encoded as
// "dTpw".
std::string httpConnectRequest(const std::string& target, const scrape::Proxy& upstream) {
  std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (upstream.HasAuth)
    r += "Proxy-Authorization: Basic " + encodeBase64(upstream.User + ":" + upstream.Pass) + "\r\n";
  r += "Proxy-Connection: Keep-Alive\r\n\r\n";
  return r;
}

// One dial: the protocols to try in order, one socket and one deadline timer at a time.
class UpstreamDial : public std::enable_shared_from_this<UpstreamDial> {
 public:
  UpstreamDial(const asio::any_io_executor& ex, std::vector<std::string> protocols, scrape::Proxy upstream,
               std::string target, DialOptions options, DialHandler done, bool bare)
      : bare_(bare),
        ex_(ex),
        socket_(ex),
        timer_(ex),
        resolver_(ex),
        protocols_(std::move(protocols)),
        upstream_(std::move(upstream)),
        target_(std::move(target)),
        options_(options),
        done_(std::move(done)) {}

  // Dispatch may run the attempt inside this call when the caller is already on the executor, so a
  // failure that needs no waiting can reach the handler before the caller has its handle.
  void start() {
    asio::dispatch(ex_, [self = shared_from_this()] { self->attempt(); });
  }

  // Does not call the handler itself: closing makes the pending operation complete, and its
  // completion sees the flag and finishes with the cancelled error. Once the dial has finished
  // this does nothing, since the socket has already been handed over.
  void cancel() {
    asio::dispatch(ex_, [self = shared_from_this()] {
      if (self->finished_) return;
      self->cancelled_ = true;
      self->closeAll();
    });
  }

 private:
  void attempt() {
    if (cancelled_) return finish(Error("context canceled", ErrorKind::kCanceled));
    // When the list is used up, the error of the last attempt is reported; those of earlier
    // protocols are lost.
    if (index_ >= protocols_.size()) return finish(lastError_.value_or(Error("no upstream protocol to try")));
    protocol_ = protocols_[index_];
    if (protocol_ != "http" && protocol_ != "https" && protocol_ != "socks4" && protocol_ != "socks5" &&
        !(protocol_ == "tcp" && bare_)) {
      return failAttempt(errorf("unsupported upstream protocol %q", {protocol_}));
    }
    if (protocol_ == "socks4") return resolveForSocks4();
    connect();
  }

  // The SOCKS4 request built below carries an IPv4 address, not a name, so the target is resolved
  // here before the upstream is contacted.
  void resolveForSocks4() {
    auto hp = net::splitHostPort(target_);
    if (!hp) return failAttempt(hp.error());
    const auto port = parseInt(hp->port);
    // Checked before narrowing to 16 bits, where 65536 would silently become port 0.
    if (!port || *port < 0 || *port > 65535)
      return failAttempt(errorf("strconv.Atoi: parsing %q: invalid syntax", {hp->port}));
    targetPort_ = static_cast<std::uint16_t>(*port);
    targetHost_ = hp->host;
    armTimer();
    resolver_.async_resolve(
        hp->host, "", [self = shared_from_this()](error_code ec, tcp::resolver::results_type r) {
          // Ends only the resolve deadline, as connecting arms its own. The timeout flag is left
          // alone because the error branch below still reads it.
          self->timer_.cancel();
          if (self->cancelled_) return self->finish(Error("context canceled", ErrorKind::kCanceled));
          if (ec) {
            const std::string cause = self->timedOut_ ? "i/o timeout" : ec.message();
            return self->failAttempt(errorf("socks4 resolve %s: %w", {self->targetHost_, Error(cause)}));
          }
          for (const auto& entry : r) {
            const auto addr = entry.endpoint().address();
            if (addr.is_v4()) {
              self->targetV4_ = addr.to_v4().to_bytes();
              return self->connect();
            }
            if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
              self->targetV4_ = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_bytes();
              return self->connect();
            }
          }
          self->failAttempt(errorf("socks4: no IPv4 for %s", {self->targetHost_}));
        });
  }

  void connect() {
    auto ep = upstreamEndpoint(upstream_);
    if (!ep) return failAttempt(ep.error());
    endpoint_ = *ep;
    timedOut_ = false;
    // The previous attempt closed its socket; a new one also drops the options and non-blocking
    // mode set on it.
    socket_ = tcp::socket(ex_);
    armTimer();
    socket_.async_connect(endpoint_, [self = shared_from_this()](error_code ec) {
      if (self->cancelled_) return self->finish(Error("context canceled", ErrorKind::kCanceled));
      if (ec) return self->failAttempt(self->ioError("dial", ec));
      // Requests and replies go out in several writes (head, body, chunks): without this each write
      // after the first waits for the peer's delayed acknowledgement.
      error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      self->exchange();
    });
  }

  void exchange() {
    armTimer();  // the whole exchange shares one deadline
    if (protocol_ == "tcp") return succeed();
    if (protocol_ == "http" || protocol_ == "https") {
      out_ = httpConnectRequest(target_, upstream_);
      return write([](UpstreamDial& d) { d.readConnectReply(); });
    }
    if (protocol_ == "socks4") {
      // Version 4, command 1 (connect), then the port with its high byte first: 443 is 0x01BB and
      // goes out as 0x01, 0xBB. The address and an empty, zero-terminated user id follow.
      out_ = {char(0x04), char(0x01), char(targetPort_ >> 8), char(targetPort_ & 0xFF)};
      out_.append(reinterpret_cast<const char*>(targetV4_.data()), 4);
      out_ += char(0x00);
      return write([](UpstreamDial& d) {
        // A SOCKS4 reply has a fixed length of 8 bytes. Reading exactly that many leaves early
        // tunnel data in the socket, and the second byte is 90 when the request is granted.
        d.read(8, [](UpstreamDial& d2) {
          const auto status = static_cast<std::uint8_t>(d2.in_[1]);
          if (status != 90) return d2.failAttempt(errorf("socks4: rejected (0x%02x)", {status}));
          d2.succeed();
        });
      });
    }
    // socks5
    out_ = socks5Greeting(upstream_.HasAuth);
    write([](UpstreamDial& d) {
      d.read(2, [](UpstreamDial& d2) {
        auto method = socks5MethodChoice(d2.in_, d2.upstream_.HasAuth);
        if (!method) return d2.failAttempt(method.error());
        // Method 2 is user name and password; its exchange has to be completed before the connect
        // request may be sent.
        if (*method == 0x02) return d2.socks5Auth();
        d2.socks5Connect();
      });
    });
  }

  void socks5Auth() {
    auto req = socks5AuthRequest(upstream_.User, upstream_.Pass);
    if (!req) return failAttempt(req.error());
    out_ = std::move(*req);
    write([](UpstreamDial& d) {
      d.read(2, [](UpstreamDial& d2) {
        if (Status s = socks5AuthReply(d2.in_); !s) return d2.failAttempt(s.error());
        d2.socks5Connect();
      });
    });
  }

  void socks5Connect() {
    auto req = socks5ConnectRequest(target_);
    if (!req) return failAttempt(req.error());
    out_ = std::move(*req);
    write([](UpstreamDial& d) {
      // Five bytes reach just past the address type, to the first byte of the address, which for a
      // domain name is its length. That is enough to work out the full size: an IPv4 reply is 10
      // bytes, so 5 more are read and nothing beyond them is consumed.
      d.read(5, [](UpstreamDial& d2) {
        auto length = socks5ReplyLength(d2.in_);
        if (!length) return d2.failAttempt(length.error());
        d2.read(*length - 5, [](UpstreamDial& d3) { d3.succeed(); });
      });
    });
  }

  // The reply is looked at before it is taken (MSG_PEEK): whatever has arrived is fed to the reader,
  // and exactly the bytes it used are then read, so the tunnel's first bytes after the blank line stay
  // in the socket. One wait per arrival rather than one read per byte.
  void readConnectReply() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->cancelled_) return self->finish(Error("context canceled", ErrorKind::kCanceled));
      if (ec) return self->failAttempt(self->ioError("read", ec));
      self->takeConnectReply();
    });
  }

  void takeConnectReply() {
    error_code ec;
    // The readiness wait may end with nothing to read; in non-blocking mode the receive then
    // reports would_block and the wait starts again, instead of stalling the executor's thread.
    socket_.non_blocking(true, ec);
    std::array<char, 4096> peeked{};
    std::size_t n = 0;
    if (!ec) n = socket_.receive(asio::buffer(peeked), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return readConnectReply();
    if (ec == asio::error::eof || (!ec && n == 0)) {
      (void)reply_.finish();
      return failAttempt(Error(reply_.error()));
    }
    if (ec) return failAttempt(ioError("read", ec));
    std::size_t used = 0;
    auto state = ConnectReplyReader::State::kNeedMore;
    // Stops at the byte that settles the state. If 60 bytes were peeked and the blank line ends at
    // the 39th, used is 39 and the other 21 stay in the socket for the tunnel.
    while (used < n && state == ConnectReplyReader::State::kNeedMore)
      state = reply_.feed(peeked[used++]);
    if (state == ConnectReplyReader::State::kFailed) return failAttempt(Error(reply_.error()));
    // The peeked bytes are in the socket's buffer: this read takes them at once.
    const std::size_t taken = asio::read(socket_, asio::buffer(peeked.data(), used), ec);
    if (ec || taken != used) return failAttempt(ioError("read", ec ? ec : asio::error::eof));
    if (state == ConnectReplyReader::State::kEstablished) return succeed();
    // The reply is still incomplete, but its bytes so far have been consumed, so the next peek
    // shows only new ones. Without that read the same bytes would be fed twice.
    readConnectReply();
  }

  // The buffer refers to out_ without copying it, so a step must not change out_ until its write
  // has completed.
  template <class Next>
  void write(Next next) {
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), next](error_code ec, std::size_t) {
                        if (self->cancelled_)
                          return self->finish(Error("context canceled", ErrorKind::kCanceled));
                        if (ec) return self->failAttempt(self->ioError("write", ec));
                        next(*self);
                      });
  }

  template <class Next>
  void read(std::size_t n, Next next) {
    // The size set here is what decides how much is read: the operation completes only when the
    // whole string is filled or an error occurs.
    in_.assign(n, '\0');
    asio::async_read(socket_, asio::buffer(in_),
                     [self = shared_from_this(), next](error_code ec, std::size_t) {
                       if (self->cancelled_)
                         return self->finish(Error("context canceled", ErrorKind::kCanceled));
                       if (ec) return self->failAttempt(self->ioError("read", ec));
                       next(*self);
                     });
  }

  // Each call grants the full timeout again. Resolving, connecting and the exchange each arm it
  // once, so with three protocols tried as HTTP, SOCKS5 and SOCKS4 a dial may last up to 2 + 2 + 3
  // = 7 timeouts.
  void armTimer() {
    timedOut_ = false;
    // Cancelling a timer cannot recall a completion that is already queued. The handler keeps the
    // number it was armed with and ignores the expiry if the counter has moved on.
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_after(options_.timeout);
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      // Cancelled, or already expired for a step (or an attempt) that has finished since.
      if (ec || generation != self->timerGeneration_ || self->finished_) return;
      self->timedOut_ = true;
      error_code ignored;
      // Makes a pending connect, read or write complete with an error, which ioError reports as a
      // timeout because the flag was set first.
      self->socket_.close(ignored);
      self->resolver_.cancel();
    });
  }

  Error ioError(const char* step, const error_code& ec) const {
    const std::string addr =
        endpoint_.address().is_v6()
            ? "[" + endpoint_.address().to_string() + "]:" + std::to_string(endpoint_.port())
            : endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port());
    // Tested first, because after a timeout the code in ec only tells that the socket was closed
    // under the operation.
    if (timedOut_) return Error(formatf("%s tcp %s: i/o timeout", {step, addr}), ErrorKind::kTimeout);
    if (ec == asio::error::eof) return Error(std::string(step) == "read" ? "unexpected EOF" : "EOF");
    const std::string cause =
        ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
    return Error(formatf("%s tcp %s: %s", {step, addr, cause}));
  }

  // Must run with no socket operation pending, since it closes the socket and goes straight on to
  // the next protocol. The reader is replaced because its failed state is final and would reject
  // the next reply at once.
  void failAttempt(Error error) {
    closeAll();
    lastError_ = std::move(error);
    ++index_;
    reply_ = ConnectReplyReader();
    attempt();
  }

  void succeed() {
    // An expiry already queued must not act on a dial that has succeeded, hence the new generation
    // as well as the cancel.
    ++timerGeneration_;
    timer_.cancel();
    finished_ = true;
    if (done_) {
      // Moved to a local first, so the handler is called at most once and whatever it captured is
      // released when it returns, even if the dial lives on.
      auto done = std::move(done_);
      done(std::nullopt, std::move(socket_));
    }
  }

  void finish(Error error) {
    closeAll();
    finished_ = true;
    if (done_) {
      auto done = std::move(done_);
      // The handler is given an unopened socket along with the error, so it must look at the error
      // before using the socket.
      done(std::move(error), tcp::socket(ex_));
    }
  }

  void closeAll() {
    error_code ignored;
    ++timerGeneration_;
    timer_.cancel();
    resolver_.cancel();
    socket_.close(ignored);
  }

  const bool bare_;  // a plain connection to the upstream, no exchange
  asio::any_io_executor ex_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  tcp::resolver resolver_;
  std::vector<std::string> protocols_;
  scrape::Proxy upstream_;
  std::string target_;
  DialOptions options_;
  DialHandler done_;

  std::size_t index_ = 0;
  std::string protocol_;
  std::optional<Error> lastError_;
  tcp::endpoint endpoint_;
  std::string targetHost_;
  std::uint16_t targetPort_ = 0;
  std::array<unsigned char, 4> targetV4_{};
  std::string out_;
  std::string in_;
  ConnectReplyReader reply_;
  bool timedOut_ = false;
  std::uint64_t timerGeneration_ = 0;
  bool cancelled_ = false;
  bool finished_ = false;
};

void DialHandle::cancel() {
  // The weak reference makes a late cancel harmless: once the dial is gone there is nothing to
  // lock.
  if (auto dial = dial_.lock()) dial->cancel();
}

namespace {

DialHandle startDial(const asio::any_io_executor& ex, std::vector<std::string> protocols,
                     const scrape::Proxy& upstream, std::string target, DialOptions options, DialHandler done,
                     bool bare = false) {
  auto dial = std::make_shared<UpstreamDial>(ex, std::move(protocols), upstream, std::move(target), options,
                                             std::move(done), bare);
  // After this function returns, only the dial's own pending operations keep it alive; the handle
  // does not.
  dial->start();
  return DialHandle(dial);
}

}  // namespace

DialHandle dialUpstream(const asio::any_io_executor& ex, const scrape::Proxy& upstream, std::string target,
                        DialOptions options, DialHandler done) {
  std::vector<std::string> protocols;
  if (upstream.Protocol.empty()) {
    // With no protocol recorded, all three are tried in this order, each over its own connection.
    protocols = {"http", "socks5", "socks4"};
  } else {
    protocols = {upstream.Protocol};
  }
  return startDial(ex, std::move(protocols), upstream, std::move(target), options, std::move(done));
}

DialHandle dialVia(const asio::any_io_executor& ex, std::string protocol, const scrape::Proxy& upstream,
                   std::string target, DialOptions options, DialHandler done) {
  return startDial(ex, {std::move(protocol)}, upstream, std::move(target), options, std::move(done));
}

DialHandle connectUpstream(const asio::any_io_executor& ex, const scrape::Proxy& upstream,
                           DialOptions options, DialHandler done) {
  // The "tcp" entry is accepted only together with the bare flag and succeeds as soon as the
  // connection is up, so the target passed here is never sent.
  return startDial(ex, {"tcp"}, upstream, upstream.Addr(), options, std::move(done), true);
}

}  // namespace qrl::endpoint

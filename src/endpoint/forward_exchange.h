// One plain proxy request forwarded over an open upstream stream (a TCP connection to an HTTP proxy,
// a tunnel to the target, or TLS inside one): the request head and body go out re-framed without their
// hop-by-hop fields, the response comes back the same way, bodies passing byte for byte (never decoded).
#pragma once

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <memory>
#include <string>

#include "base/format.h"
#include "endpoint/base64.h"
#include "endpoint/client_session.h"
#include "endpoint/http_message.h"

namespace qrl::endpoint {

// A response head that grows past this limit makes the header read fail, so the client gets a 502.
inline constexpr std::uint32_t kMaxResponseHead = 64 * 1024;
// Bytes of body moved per step; one buffer of this size serves both directions of an exchange.
inline constexpr std::size_t kBodyChunk = 16 * 1024;

// Both directions of a message body are re-framed the same way: with the length when it is known,
// chunked otherwise.
struct BodyFraming {
  // Stays false when the length is announced or the end of the connection marks the end; the three
  // framing texts below are then empty and the body goes out bare.
  bool chunked = false;
  // Frames `n` bytes of `data` into `out` (the bytes themselves are sent from the caller's buffer).
  std::string chunkHead(std::size_t n) const { return chunked ? formatHex(n) + "\r\n" : std::string(); }
  const char* chunkTail() const { return chunked ? "\r\n" : ""; }
  const char* last() const { return chunked ? "0\r\n\r\n" : ""; }
  // Lower-case hex without a prefix, as a chunk size line wants it: 16384 gives "4000". 32 bytes
  // hold the 16 digits of a 64-bit size.
  static std::string formatHex(std::size_t n) {
    char buf[32];
    const int len = std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf, static_cast<std::size_t>(len));
  }
};

HeaderList fieldsOf(const boost::beast::http::fields& fields);

// Runs strictly in sequence: request head, whole request body, response head, response body. The
// response is not read until the request has been written out, which is why out_, head_, tail_ and
// chunk_ can be shared by both directions. Each pending operation holds a shared_ptr to the
// exchange, so it must be owned by one before start() is called, and it lives until its last
// handler returns. A failure before a response head is accepted mostly becomes a 502; one while a
// body is moving closes both sides.
template <class Stream>
class ForwardExchange : public std::enable_shared_from_this<ForwardExchange<Stream>> {
 public:
  // `viaHttpProxy`: the request goes to an HTTP upstream in absolute form, with the upstream's own
  // credentials; otherwise it goes to the target in origin form.
  ForwardExchange(std::shared_ptr<ClientSession> session, Stream upstream, ForwardTarget target,
                  bool viaHttpProxy, scrape::Proxy proxy)
      : session_(std::move(session)),
        upstream_(std::move(upstream)),
        timer_(session_->client().get_executor()),
        target_(std::move(target)),
        viaHttpProxy_(viaHttpProxy),
        proxy_(std::move(proxy)) {}

  // Call once, after the session has parsed the request head; the method, fields and framing are
  // all taken from that parser.
  void start() {
    auto& parser = session_->request();
    auto& req = parser.get();
    isHead_ = req.method() == boost::beast::http::verb::head;
    out_ = std::string(req.method_string()) + " " +
           (viaHttpProxy_ ? target_.absoluteForm : target_.originForm) +
           " HTTP/1.1\r\nHost: " + target_.hostField() + "\r\n";
    // The client's own Host, Content-Length, Transfer-Encoding and Proxy-Authorization are
    // filtered out here, so the ones written around this loop are not duplicated.
    for (const auto& [name, value] : forwardedFields(fieldsOf(req.base())))
      out_ += name + ": " + value + "\r\n";
    if (viaHttpProxy_ && proxy_.HasAuth)
      out_ += "Proxy-Authorization: Basic " + encodeBase64(proxy_.User + ":" + proxy_.Pass) + "\r\n";
    // A request with nothing left to read gets no framing field. Otherwise the length announced by
    // the client is repeated, and without one the body is chunked, since the upstream could not
    // find its end.
    if (!parser.is_done()) {
      if (const auto length = parser.content_length()) {
        out_ += "Content-Length: " + std::to_string(*length) + "\r\n";
      } else {
        requestFraming_.chunked = true;
        out_ += "Transfer-Encoding: chunked\r\n";
      }
    }
    // The upstream connection carries this one request and is closed afterwards, whatever the
    // client asked for on its own connection.
    out_ += "Connection: close\r\n\r\n";
    // Kept for the response: they decide whether the client connection is reused and whether it
    // can be sent chunks.
    clientKeepAlive_ = req.keep_alive();
    clientVersion_ = req.version();
    boost::asio::async_write(upstream_, boost::asio::buffer(out_),
                             [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                               if (ec) return self->failBeforeResponse(self->ioText("write", ec));
                               self->relayRequestBody();
                             });
  }

 private:
  using error_code = boost::system::error_code;

  // Moves one chunk and calls itself again through writeFramed, so at most kBodyChunk bytes of
  // body wait in chunk_. When the parser is done, the end marker has already gone out with the
  // last chunk and the response is next.
  void relayRequestBody() {
    auto& parser = session_->request();
    if (parser.is_done()) return readResponseHead();
    if (!chunk_) chunk_ = std::make_unique<std::array<char, kBodyChunk>>();
    // The parser fills this buffer and lowers size to the room left, so both values are set afresh
    // before each read.
    parser.get().body().data = chunk_->data();
    parser.get().body().size = chunk_->size();
    boost::beast::http::async_read(session_->client(), session_->clientBuffer(), parser,
                                   [self = this->shared_from_this()](error_code ec, std::size_t) {
                                     auto& p = self->session_->request();
                                     // need_buffer only says that the chunk is full while more
                                     // body follows; it is the normal result for a long body.
                                     if (ec == boost::beast::http::error::need_buffer) ec = {};
                                     if (ec) return self->abort();  // the client broke off its own request
                                     // Room given minus room left is what arrived: 16384 - 16284
                                     // is 100 bytes.
                                     const std::size_t n = self->chunk_->size() - p.get().body().size;
                                     self->writeFramed(self->upstream_, self->requestFraming_, n, p.is_done(),
                                                       [self] { self->relayRequestBody(); });
                                   });
  }

  template <class To, class Next>
  void writeFramed(To& to, const BodyFraming& framing, std::size_t n, bool last, Next next) {
    // An empty read must not produce a chunk head, because a chunk of size 0 would end the body
    // early.
    head_ = n > 0 ? framing.chunkHead(n) : std::string();
    tail_ = n > 0 ? framing.chunkTail() : "";
    // The end marker joins the final data in one write: 5 last bytes go out as "5", CRLF, the
    // bytes, CRLF, then "0" and two CRLFs. With n at 0, only the marker is sent.
    if (last) tail_ += framing.last();
    // The buffers only point at head_, chunk_ and tail_; these are members so that they outlive
    // the call, and none may change before the write completes.
    const std::array<boost::asio::const_buffer, 3> buffers = {
        boost::asio::buffer(head_), boost::asio::buffer(chunk_->data(), n), boost::asio::buffer(tail_)};
    boost::asio::async_write(to, buffers,
                             [self = this->shared_from_this(), next](error_code ec, std::size_t) {
                               if (ec) return self->abort();
                               next();
                             });
  }

  // Also called again after an interim answer. A parser serves a single message, so a new one is
  // made each time, while upstreamBuffer_ keeps bytes already received beyond the previous head.
  void readResponseHead() {
    response_.emplace();
    response_->header_limit(kMaxResponseHead);
    response_->body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are streamed, never held
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for bytes that never come.
    if (isHead_) response_->skip(true);
    armTimer();
    boost::beast::http::async_read_header(
        upstream_, upstreamBuffer_, *response_,
        [self = this->shared_from_this()](error_code ec, std::size_t) {
          self->timer_.cancel();
          // Tested before ec, since the timer closes the socket and the read then fails with an
          // error that would hide the real cause.
          if (self->timedOut_) return self->failBeforeResponse("timeout awaiting response headers");
          if (ec) return self->failBeforeResponse(self->ioText("read", ec));
          const unsigned status = self->response_->get().result_int();
          // Interim answers are not passed on; the client asked HTTP/1.1 of us, not of the upstream.
          if (status >= 100 && status < 200 && status != 101 && ++self->interim_ < 8)
            return self->readResponseHead();
          self->writeResponseHead();
        });
  }

  void writeResponseHead() {
    auto& res = response_->get();
    const unsigned status = res.result_int();
    // These answers end with their head, whatever their fields say, so no body framing may be
    // added to them.
    const bool bodyless = isHead_ || (status >= 100 && status < 200) || status == 204 || status == 304;
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(boost::beast::http::obsolete_reason(res.result()));
    out_ = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : forwardedFields(fieldsOf(res.base())))
      out_ += name + ": " + value + "\r\n";
    keepAlive_ = clientKeepAlive_;
    // The upstream's length is copied as text: for HEAD or 304 it describes a body that is not
    // sent.
    if (bodyless) {
      if (const auto it = res.find(boost::beast::http::field::content_length); it != res.end())
        out_ += "Content-Length: " + std::string(it->value()) + "\r\n";
    } else if (const auto length = response_->content_length()) {
      out_ += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else if (clientVersion_ >= 11) {
      // Covers upstream bodies that were chunked and those that ended with the connection; chunks
      // give the client an end mark, so its connection can stay open.
      responseFraming_.chunked = true;
      out_ += "Transfer-Encoding: chunked\r\n";
    } else {
      keepAlive_ = false;  // an HTTP/1.0 client reads the body up to the end of the connection
    }
    if (!keepAlive_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    headSent_ = true;
    boost::asio::async_write(session_->client(), boost::asio::buffer(out_),
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
                               if (ec) return self->abort();
                               self->relayResponseBody();
                             });
  }

  // Mirrors relayRequestBody with the ends swapped. A body that ends when the upstream closes can
  // finish with no new bytes, and then only the end marker is written.
  void relayResponseBody() {
    if (response_->is_done()) return finish();
    if (!chunk_) chunk_ = std::make_unique<std::array<char, kBodyChunk>>();
    response_->get().body().data = chunk_->data();
    response_->get().body().size = chunk_->size();
    boost::beast::http::async_read(
        upstream_, upstreamBuffer_, *response_,
        [self = this->shared_from_this()](error_code ec, std::size_t) {
          if (ec == boost::beast::http::error::need_buffer) ec = {};
          if (ec) return self->abort();  // cut short: the client sees it cut too
          const std::size_t n = self->chunk_->size() - self->response_->get().body().size;
          self->writeFramed(self->session_->client(), self->responseFraming_, n, self->response_->is_done(),
                            [self] { self->relayResponseBody(); });
        });
  }

  void finish() {
    closeUpstream();
    session_->requestDone(keepAlive_);
  }

  // Usable only while nothing of the response has gone to the client, as it writes a complete
  // reply of its own.
  void failBeforeResponse(const std::string& cause) {
    closeUpstream();
    session_->replyError(502, "upstream request failed: " + cause);
  }

  // Used once a body is in transit: an error reply could no longer be told apart from body bytes,
  // so closing is the only signal left.
  void abort() {
    closeUpstream();
    session_->closeClient();
  }

  // Bounds the wait for one response head; body relaying arms no timer. Each interim answer starts
  // a new full period.
  void armTimer() {
    timedOut_ = false;
    // A wait that had already expired when the timer is armed again still completes without an
    // error; its older number makes it return without closing the upstream.
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_after(session_->endpoint()->options().responseHeaderTimeout);
    timer_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->timerGeneration_) return;
      self->timedOut_ = true;
      self->closeUpstream();
    });
  }

  void closeUpstream() {
    error_code ignored;
    // Closes the TCP socket beneath any TLS layer directly, without a TLS closing exchange; a read
    // in progress ends with an error.
    boost::beast::get_lowest_layer(upstream_).close(ignored);
  }

  std::string ioText(const char* step, const error_code& ec) const {
    // The HTTP reader and the plain socket report a closed peer with different codes; both become
    // the same text.
    if (ec == boost::beast::http::error::end_of_stream || ec == boost::asio::error::eof) return "EOF";
    return std::string(step) + ": " + ec.message();
  }

  // Declared before timer_, whose initializer reads the executor through it.
  std::shared_ptr<ClientSession> session_;
  Stream upstream_;
  boost::asio::steady_timer timer_;
  ForwardTarget target_;
  bool viaHttpProxy_;
  scrape::Proxy proxy_;
  bool isHead_ = false;
  bool clientKeepAlive_ = false;
  unsigned clientVersion_ = 11;
  bool keepAlive_ = false;
  bool headSent_ = false;
  bool timedOut_ = false;
  std::uint64_t timerGeneration_ = 0;
  // Seven interim heads are skipped at most; the eighth is no longer skipped, which keeps the loop
  // finite.
  int interim_ = 0;
  std::string out_, head_, tail_;
  std::unique_ptr<std::array<char, kBodyChunk>> chunk_;
  BodyFraming requestFraming_, responseFraming_;
  boost::beast::flat_buffer upstreamBuffer_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> response_;
};

}  // namespace qrl::endpoint

#include "endpoint/client_session.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "base/strings.h"
#include "endpoint/forward_exchange.h"
#include "endpoint/tunnel.h"
#include "net/ip_address.h"
#include "net/socket.h"

namespace qrl::endpoint {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::size_t kMaxSocks5Handshake = 1024;

}  // namespace

HeaderList fieldsOf(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields)
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

ClientSession::ClientSession(std::shared_ptr<LocalEndpoint> endpoint, tcp::socket client,
                             std::shared_ptr<void> slot)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      slot_(std::move(slot)),
      timer_(client_.get_executor()) {
  error_code ec;
  const auto remote = client_.remote_endpoint(ec);
  clientHost_ = ec ? std::string() : remote.address().to_string();
}

ClientSession::~ClientSession() {
  endpoint_->setSessionState(this, LocalEndpoint::SessionState::kGone);
}

void ClientSession::start() {
  asio::dispatch(client_.get_executor(), [self = shared_from_this()] {
    self->armTimer(self->endpoint_->options().headerTimeout);
    self->readFirstBytes();
  });
}

void ClientSession::closeWhenIdle() {
  asio::dispatch(client_.get_executor(), [self = shared_from_this()] {
    self->closeAfterRequest_ = true;
    if (self->idle_) self->closeClient();
  });
}

void ClientSession::armTimer(std::chrono::milliseconds timeout) {
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
    // An expiry already queued when the wait it bounded ended must not close the next exchange.
    if (!ec && generation == self->timerGeneration_) self->closeClient();
  });
}

void ClientSession::cancelTimer() {
  ++timerGeneration_;
  timer_.cancel();
}

void ClientSession::closeClient() {
  error_code ignored;
  cancelTimer();
  dial_.cancel();
  client_.shutdown(tcp::socket::shutdown_both, ignored);
  client_.close(ignored);
}

void ClientSession::readFirstBytes() {
  client_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (ec) return self->closeClient();
    self->buffer_.commit(n);
    if (n == 0) return self->readFirstBytes();
    if (static_cast<const unsigned char*>(self->buffer_.data().data())[0] == 0x05) {
      self->socks5_.emplace();
      return self->socks5Step();
    }
    self->readRequestHead();
  });
}

void ClientSession::readRequestHead() {
  request_.emplace();
  request_->header_limit(kMaxRequestHead);
  request_->body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are streamed, never held
  http::async_read_header(client_, buffer_, *request_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            self->timer_.cancel();
                            if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                                ec == asio::error::bad_descriptor) {
                              return self->closeClient();
                            }
                            if (ec) return self->replyError(400, "bad request: " + ec.message());
                            self->onRequestHead();
                          });
}

void ClientSession::onRequestHead() {
  idle_ = false;
  endpoint_->setSessionState(this, LocalEndpoint::SessionState::kBusy);
  auto& req = request_->get();
  const std::string sessionKey = stickyKeyFor(req[http::field::proxy_authorization], clientHost_);
  req.erase(http::field::proxy_authorization);
  if (req.method_string() == "CONNECT") return handleConnect(sessionKey);
  handleHttp(sessionKey);
}

void ClientSession::handleConnect(const std::string& sessionKey) {
  const auto upstream = endpoint_->pickUpstream(sessionKey);
  if (!upstream) return replyError(503, "no working proxies in pool");
  const std::string target(request_->get().target());
  auto hp = net::splitHostPort(target);
  if (!hp) return replyError(400, "bad request: " + hp.error().message());
  const std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  const auto port = parseInt(hp->port);
  if (!plainHostName(host) || !port || *port < 1 || *port > 65535)
    return replyError(400, "bad request: invalid CONNECT target " + quote(target));
  dial_ = dialUpstream(client_.get_executor(), *upstream, host + ":" + hp->port, endpoint_->options().dial,
                       [self = shared_from_this()](std::optional<Error> err, tcp::socket upstream) {
                         if (err) return self->replyError(502, "upstream dial failed: " + err->message());
                         self->toTunnel(std::move(upstream), kEstablished);
                       });
}

void ClientSession::toTunnel(tcp::socket upstream, std::string reply) {
  out_ = std::move(reply);
  asio::async_write(client_, asio::buffer(out_),
                    [self = shared_from_this(), up = std::make_shared<tcp::socket>(std::move(upstream))](
                        error_code ec, std::size_t) mutable {
                      if (ec) {
                        error_code ignored;
                        up->close(ignored);
                        return self->closeClient();
                      }
                      // The tunnel outlives the endpoint's close; it is no longer a request in progress.
                      self->endpoint_->setSessionState(self.get(), LocalEndpoint::SessionState::kGone);
                      startTunnel(std::move(self->client_), std::move(*up), self->leftover(),
                                  std::move(self->slot_));
                    });
}

std::string ClientSession::leftover() {
  const auto data = buffer_.data();
  std::string bytes(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(data.size());
  return bytes;
}

namespace {

// TLS to the target inside the tunnel, verified with the shared store and the target's name or address.
void startTls(const std::shared_ptr<ClientSession>& session, tcp::socket tunnel, ForwardTarget target,
              scrape::Proxy proxy) {
  using TlsStream = asio::ssl::stream<tcp::socket>;
  auto tls = std::make_shared<TlsStream>(std::move(tunnel), session->endpoint()->runtime().tls());
  std::string name = target.host;
  if (!name.empty() && name.front() == '[') name = name.substr(1, name.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(tls->native_handle());
  if (net::IpAddress::parse(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(tls->native_handle(), name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  auto timer = std::make_shared<asio::steady_timer>(session->client().get_executor());
  timer->expires_after(kDialTimeout);
  timer->async_wait([tls](error_code ec) {
    if (ec) return;
    error_code ignored;
    tls->lowest_layer().close(ignored);
  });
  tls->async_handshake(asio::ssl::stream_base::client, [session, tls, timer, target = std::move(target),
                                                        proxy = std::move(proxy)](error_code ec) {
    const bool timedOut = timer->cancel() == 0;
    if (ec) {
      return session->replyError(
          502, "upstream request failed: " +
                   (timedOut ? std::string("net/http: TLS handshake timeout") : "tls: " + ec.message()));
    }
    std::make_shared<ForwardExchange<TlsStream>>(session, std::move(*tls), target, false, proxy)->start();
  });
}

}  // namespace

void ClientSession::handleHttp(const std::string& sessionKey) {
  auto& req = request_->get();
  const std::string hostField(req[http::field::host]);
  const std::string requestTarget(req.target());
  if (!requestTarget.empty() && requestTarget.front() == '/' && namesEndpoint(hostField, endpoint_->port())) {
    // A page opened in the user's browser, or a request that would loop through the endpoint.
    return replyError(400, "request addressed to the endpoint itself");
  }
  const auto upstream = endpoint_->pickUpstream(sessionKey);
  if (!upstream) return replyError(503, "no working proxies in pool");
  auto target = forwardTarget(requestTarget, hostField);
  if (!target) {
    if (target.error().message() == "missing target host") return replyError(400, "missing target host");
    return replyError(400, "bad request: " + target.error().message());
  }
  auto self = shared_from_this();
  const bool httpUpstream = upstream->Protocol == "http" || upstream->Protocol == "https";
  if (target->scheme == "http" && httpUpstream) {
    dial_ = connectUpstream(
        client_.get_executor(), *upstream, endpoint_->options().dial,
        [self, t = *target, p = *upstream](std::optional<Error> err, tcp::socket up) {
          if (err) return self->replyError(502, "upstream request failed: " + err->message());
          std::make_shared<ForwardExchange<tcp::socket>>(self, std::move(up), t, true, p)->start();
        });
    return;
  }
  dial_ = dialUpstream(
      client_.get_executor(), *upstream, target->hostPort(), endpoint_->options().dial,
      [self, t = *target, p = *upstream](std::optional<Error> err, tcp::socket up) {
        if (err) return self->replyError(502, "upstream request failed: " + err->message());
        if (t.scheme == "https") return startTls(self, std::move(up), t, p);
        std::make_shared<ForwardExchange<tcp::socket>>(self, std::move(up), t, false, p)->start();
      });
}

void ClientSession::requestDone(bool keepAlive) {
  endpoint_->setSessionState(this, LocalEndpoint::SessionState::kIdle);
  idle_ = true;
  if (!keepAlive || closeAfterRequest_ || endpoint_->closing()) return closeClient();
  armTimer(endpoint_->options().idleTimeout);
  readRequestHead();
}

void ClientSession::replyError(int status, const std::string& text) {
  out_ = errorReply(status, text);
  asio::async_write(client_, asio::buffer(out_),
                    [self = shared_from_this()](error_code, std::size_t) { self->closeClient(); });
}

void ClientSession::socks5Step() {
  const auto data = buffer_.data();
  std::size_t consumed = 0;
  auto step =
      socks5_->advance(std::string_view(static_cast<const char*>(data.data()), data.size()), consumed);
  buffer_.consume(consumed);
  if (step.state == Socks5ServerHandshake::State::kNeedMore && step.reply.empty()) {
    if (buffer_.size() >= kMaxSocks5Handshake) return closeClient();
    client_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->closeClient();
      self->buffer_.commit(n);
      self->socks5Step();
    });
    return;
  }
  if (step.state == Socks5ServerHandshake::State::kConnect) {
    cancelTimer();
    idle_ = false;
    endpoint_->setSessionState(this, LocalEndpoint::SessionState::kBusy);
    const std::string key = socks5_->user().empty() ? "ip:" + clientHost_ : "u:" + socks5_->user();
    return socks5Connect(socks5_->target(), key);
  }
  out_ = std::move(step.reply);
  const bool failed = step.state == Socks5ServerHandshake::State::kFailed;
  asio::async_write(client_, asio::buffer(out_),
                    [self = shared_from_this(), failed](error_code ec, std::size_t) {
                      if (ec || failed) return self->closeClient();
                      self->socks5Step();
                    });
}

void ClientSession::socks5Connect(const std::string& target, const std::string& sessionKey) {
  auto hp = net::splitHostPort(target);
  const auto upstream = endpoint_->pickUpstream(sessionKey);
  if (!upstream || !hp ||
      !plainHostName(hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host)) {
    out_ = socks5ServerReply(upstream ? kSocks5HostUnreachable : kSocks5GeneralFailure);
    asio::async_write(client_, asio::buffer(out_),
                      [self = shared_from_this()](error_code, std::size_t) { self->closeClient(); });
    return;
  }
  dial_ = dialUpstream(client_.get_executor(), *upstream, target, endpoint_->options().dial,
                       [self = shared_from_this()](std::optional<Error> err, tcp::socket up) {
                         if (err) {
                           self->out_ = socks5ServerReply(kSocks5HostUnreachable);
                           asio::async_write(self->client_, asio::buffer(self->out_),
                                             [self](error_code, std::size_t) { self->closeClient(); });
                           return;
                         }
                         self->toTunnel(std::move(up), socks5ServerReply(kSocks5Succeeded));
                       });
}

}  // namespace qrl::endpoint

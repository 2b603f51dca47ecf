#include "service/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace qrl::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxForwardedAddress = 64;

struct Shared {
  ServerOptions options;
  HttpServer::Handler handler;
  std::atomic<std::size_t> open{0};
};

// Counts a connection for the cap for as long as its session lives.
class OpenSlot {
 public:
  explicit OpenSlot(Shared& shared) : shared_(shared) { shared_.open.fetch_add(1); }
  ~OpenSlot() { shared_.open.fetch_sub(1); }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

 private:
  Shared& shared_;
};

tcp::socket& lowestSocket(beast::tcp_stream& s) {
  return s.socket();
}
tcp::socket& lowestSocket(beast::ssl_stream<beast::tcp_stream>& s) {
  return s.next_layer().socket();
}
beast::tcp_stream& timed(beast::tcp_stream& s) {
  return s;
}
beast::tcp_stream& timed(beast::ssl_stream<beast::tcp_stream>& s) {
  return s.next_layer();
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<Shared> shared, std::string peer, Args&&... args)
      : shared_(std::move(shared)),
        slot_(*shared_),
        stream_(std::forward<Args>(args)...),
        peer_(std::move(peer)),
        buffer_(shared_->options.maxHeadBytes + 1024) {}

  void start() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      timed(stream_).expires_after(shared_->options.headTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->readHead();
                              });
    } else {
      readHead();
    }
  }

 private:
  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->options.maxHeadBytes));
    parser_->body_limit(shared_->options.maxBodyBytes);
    timed(stream_).expires_after(shared_->options.headTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
    // A declared length beyond the limit is refused with the head, before any of the body is read.
    if (ec == http::error::body_limit) return refuse(413);
    if (ec) return close();
    const auto length = parser_->content_length();
    if (length && *length > shared_->options.maxBodyBytes) return refuse(413);
    timed(stream_).expires_after(shared_->options.bodyTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec2, std::size_t) { self->onRequest(ec2); });
  }

  void onRequest(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(413);
    if (ec) return close();
    http::request<http::string_body> req = parser_->release();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(req.body());
    request.client = clientAddress(request);
    try {
      answer_ = shared_->handler(request);
    } catch (...) {
      answer_ = Response();
      answer_.setText("internal error\n", "text/plain; charset=utf-8");
      answer_.status = 500;
    }
    keepAlive_ = req.keep_alive();
    write(req.version());
  }

  // The client's address: the peer's, or for a reverse proxy on loopback the one it names.
  std::string clientAddress(const Request& request) const {
    if (!shared_->options.trustLoopbackProxy) return peer_;
    boost::system::error_code ec;
    const auto peer = asio::ip::make_address(peer_, ec);
    if (ec || !peer.is_loopback()) return peer_;
    const std::string_view named = request.header("X-Real-IP");
    if (named.empty() || named.size() > kMaxForwardedAddress) return peer_;
    const auto address = asio::ip::make_address(std::string(named), ec);
    return ec ? peer_ : address.to_string();
  }

  void refuse(int status) {
    answer_ = Response();
    answer_.status = status;
    answer_.setText(status == 413 ? "request body too large\n" : "request head too large\n",
                    "text/plain; charset=utf-8");
    keepAlive_ = false;
    write(11);
  }

  void write(unsigned version) {
    response_.emplace();
    response_->version(version);
    response_->result(static_cast<unsigned>(answer_.status));
    response_->set(http::field::server, "quorrel-service");
    response_->set(http::field::date, httpDate(static_cast<std::int64_t>(std::time(nullptr))));
    for (const auto& [name, value] : answer_.headers) {
      response_->insert(name, value);
    }
    const bool bodyless = answer_.status == 304 || answer_.status == 204;
    if (!bodyless) response_->content_length(answer_.body().size());
    if (!answer_.headOnly && !bodyless)
      response_->body() =
          http::span_body<const char>::value_type(answer_.body().data(), answer_.body().size());
    response_->keep_alive(keepAlive_);
    timed(stream_).expires_after(shared_->options.writeTimeout);
    serializer_.emplace(*response_);
    if (answer_.headOnly) serializer_->split(true);
    auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->keepAlive_) return self->close();
      self->serializer_.reset();
      self->response_.reset();
      self->answer_ = Response();
      self->readHead();
    };
    if (answer_.headOnly) {
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void close() {
    beast::error_code ec;
    lowestSocket(stream_).shutdown(tcp::socket::shutdown_both, ec);
    lowestSocket(stream_).close(ec);
  }

  std::shared_ptr<Shared> shared_;
  OpenSlot slot_;
  Stream stream_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response answer_;
  std::optional<http::response<http::span_body<const char>>> response_;
  std::optional<http::response_serializer<http::span_body<const char>>> serializer_;
  bool keepAlive_ = false;
};

class Server final : public HttpServer {
 public:
  Server(const ServerOptions& options, Handler handler)
      : shared_(std::make_shared<Shared>()), tls_(ssl::context::tls_server) {
    shared_->options = options;
    shared_->handler = std::move(handler);
  }
  ~Server() override { stop(); }

  Status open() {
    const auto& o = shared_->options;
    bool anyTls = false;
    for (const ListenAddress& l : o.listen)
      anyTls = anyTls || l.tls;
    if (anyTls) {
      boost::system::error_code ec;
      tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
      tls_.use_certificate_chain_file(o.tlsCertFile, ec);
      if (ec) return Error("tls certificate " + o.tlsCertFile + ": " + ec.message());
      tls_.use_private_key_file(o.tlsKeyFile, ssl::context::pem, ec);
      if (ec) return Error("tls key " + o.tlsKeyFile + ": " + ec.message());
    }
    for (const ListenAddress& l : o.listen) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(l.host, ec);
      if (ec) return Error("listen " + l.host + ": not an IP address");
      auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
      const tcp::endpoint endpoint(address, l.port);
      acceptor->open(endpoint.protocol(), ec);
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return Error("listen " + l.host + ":" + std::to_string(l.port) + ": " + ec.message());
      ports_.push_back(acceptor->local_endpoint().port());
      acceptors_.push_back({std::move(acceptor), l.tls});
    }
    for (std::size_t i = 0; i < acceptors_.size(); ++i)
      accept(i);
    unsigned n = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] { ioc_.run(); });
    }
    return {};
  }

  std::vector<std::uint16_t> ports() const override { return ports_; }
  std::size_t openConnections() const override { return shared_->open.load(); }

  void stop() override {
    std::call_once(stopped_, [this] {
      asio::post(ioc_, [this] {
        for (auto& a : acceptors_) {
          boost::system::error_code ec;
          a.acceptor->close(ec);
        }
      });
      work_.reset();
      ioc_.stop();
      for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    });
  }

 private:
  struct Acceptor {
    std::unique_ptr<tcp::acceptor> acceptor;
    bool tls = false;
  };

  void accept(std::size_t index) {
    Acceptor& a = acceptors_[index];
    a.acceptor->async_accept(asio::make_strand(ioc_),
                             [this, index](boost::system::error_code ec, tcp::socket socket) {
                               if (ec == asio::error::operation_aborted) return;
                               if (!ec) serve(std::move(socket), acceptors_[index].tls);
                               accept(index);
                             });
  }

  void serve(tcp::socket socket, bool tls) {
    boost::system::error_code ec;
    if (shared_->open.load() >= shared_->options.maxConnections) {
      socket.close(ec);
      return;
    }
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::string peer =
        remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
            ? asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string()
            : remote.address().to_string();
    if (tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_, std::move(peer),
                                                                      std::move(socket), tls_)
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(shared_, std::move(peer), std::move(socket))->start();
    }
  }

  std::shared_ptr<Shared> shared_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  ssl::context tls_;
  std::vector<Acceptor> acceptors_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

}  // namespace

Expected<ListenAddress> parseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return Error("listen address " + std::string(text) + ": want ADDRESS:PORT");
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint32_t port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535)
      return Error("listen address " + std::string(text) + ": bad port");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return Error("listen address " + std::string(text) + ": bad port");
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return Error("listen address " + std::string(text) + ": not an IP address");
  return ListenAddress{host, static_cast<std::uint16_t>(port), false};
}

Expected<std::unique_ptr<HttpServer>> HttpServer::start(const ServerOptions& options, Handler handler) {
  try {
    auto server = std::make_unique<Server>(options, std::move(handler));
    if (Status s = server->open(); !s) return s.error();
    return std::unique_ptr<HttpServer>(std::move(server));
  } catch (const std::exception& e) {
    return Error(std::string("server: ") + e.what());
  }
}

}  // namespace qrl::service

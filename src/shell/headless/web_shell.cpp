#include "shell/headless/web_shell.h"

#include <sodium.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/dispatcher.h"
#include "app/protocol.h"
#include "shell/common/page_assets.h"
#include "shell/common/save_target.h"

namespace qrl::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessageBytes = 64u << 20;
constexpr std::size_t kMaxQueuedMessages = 20000;
// Events that follow one another within this window go out together in one frame (see WsSession::send).
constexpr auto kEventBatchWindow = std::chrono::milliseconds(8);
constexpr std::size_t kMaxBatchBytes = 256u << 10;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string randomToken() {
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of `key` in a query string ("a=1&b=2"). The token travels only in URLs: a cookie would
// reach every web server on 127.0.0.1, since browsers do not keep cookies apart by port.
std::string_view findParam(std::string_view text, std::string_view key, char sep) {
  while (!text.empty()) {
    const std::size_t end = text.find(sep);
    std::string_view item = text.substr(0, end);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

class WebShell;

// One WebSocket connection: reads calls, writes replies and events in order, one write at a time.
// Messages sent while the handshake is still under way wait in the queue: a frame written before the
// handshake's answer would reach the browser as garbage and end the connection.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  enum class State { kHandshake, kOpen, kClosed };

  WsSession(tcp::socket socket, WebShell& server) : ws_(std::move(socket)), server_(server) {}

  void start(http::request<http::string_body> req);
  // Thread-safe: queues a message for this connection. An event (`batchable`) that comes while an
  // event window is open is held, and the events held in a window go out at its end as one frame, a
  // JSON array of the messages in order: under a flood of results the browser then takes a frame every
  // few milliseconds rather than one per result. An event in a quiet moment goes out at once and opens a
  // window. Any other message (a reply) first sends the events held, so nothing overtakes an event.
  void send(std::string message, bool batchable = false) {
    asio::post(
        ws_.get_executor(), [self = shared_from_this(), message = std::move(message), batchable]() mutable {
          if (self->state_ == State::kClosed) return;
          if (self->queuedMessages_ >= kMaxQueuedMessages) {  // a reader that does not keep up is let go
            self->close();
            return;
          }
          self->queuedMessages_ += 1;
          if (batchable && self->windowOpen_) return self->hold(message);
          self->flushBatch();
          self->enqueue(std::move(message), 1);
          if (batchable) self->openWindow();
        });
  }
  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    batchWindow_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  struct Queued {
    std::string text;
    std::size_t messages;  // how many messages the frame carries
  };

  void readNext();
  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front().text),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->queuedMessages_ -= self->queue_.front().messages;
                      self->queue_.pop_front();
                      if (!self->queue_.empty() && self->state_ == State::kOpen) self->writeNext();
                    });
  }
  void enqueue(std::string text, std::size_t messages) {
    queue_.push_back({std::move(text), messages});
    if (state_ == State::kOpen && queue_.size() == 1) writeNext();
  }
  void hold(const std::string& message) {
    batch_ += batch_.empty() ? '[' : ',';
    batch_ += message;
    batchCount_ += 1;
    if (batch_.size() >= kMaxBatchBytes) flushBatch();
  }
  // A lone event goes out as itself, several as an array.
  void flushBatch() {
    if (batchCount_ == 0) return;
    if (batchCount_ == 1)
      batch_.erase(0, 1);
    else
      batch_ += ']';
    enqueue(std::move(batch_), batchCount_);
    batch_.clear();
    batchCount_ = 0;
  }
  // The window stays open while each of its ends finds events held.
  void openWindow() {
    windowOpen_ = true;
    batchWindow_.expires_after(kEventBatchWindow);
    batchWindow_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ == State::kClosed) return;
      if (self->batchCount_ == 0) {
        self->windowOpen_ = false;
        return;
      }
      self->flushBatch();
      self->openWindow();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  WebShell& server_;
  beast::flat_buffer buffer_;
  // Changed on the connection's executor only, as are all members below.
  std::deque<Queued> queue_;
  std::size_t queuedMessages_ = 0;  // in queue_ and batch_
  std::string batch_;
  std::size_t batchCount_ = 0;
  bool windowOpen_ = false;
  asio::steady_timer batchWindow_{ws_.get_executor()};
  State state_ = State::kHandshake;
};

class WebShell final : public app::Shell {
 public:
  WebShell(app::App& app, std::filesystem::path saveDir)
      : app_(app), saveDir_(std::move(saveDir)), token_(randomToken()), acceptor_(ioc_) {}

  int run(std::uint16_t port) {
    beast::error_code ec;
    const tcp::endpoint want(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(want.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(want, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "Error: listen on 127.0.0.1:%u: %s\n", port, ec.message().c_str());
      return 1;
    }
    port_ = acceptor_.local_endpoint().port();
    hostHeader_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + hostHeader_;
    std::cout << origin_ << "/?token=" << token_ << std::endl;

    asio::signal_set signals(ioc_, SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code, int) { stop(); });
    accept();
    ioc_.run();
    return 0;
  }

  app::CallDispatcher& dispatcher() { return *dispatcher_; }
  void setDispatcher(app::CallDispatcher* d) { dispatcher_ = d; }

  void addSession(const std::shared_ptr<WsSession>& s) {
    const std::lock_guard<std::mutex> lock(mu_);
    sessions_.insert(s);
  }
  void removeSession(const std::shared_ptr<WsSession>& s) {
    const std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(s);
  }

  // Shell
  void emitEvent(const std::string& name, const Json& payload) override {
    broadcast(app::eventMessage(name, payload), true);
  }
  void setClipboardText(const std::string& text) override { broadcast(app::clipboardMessage(text)); }
  std::optional<std::string> saveFileDialog(const std::string& /*title*/,
                                            const std::string& proposedName) override {
    return uniqueSavePath(saveDir_, proposedName).string();
  }
  void showWindow() override {}
  void openURL(const std::string& url) override { broadcast(app::openURLMessage(url)); }

  // Returns an error status for a request that may not be served, or 0.
  unsigned refusal(const http::request<http::string_body>& req) const {
    if (sv(req[http::field::host]) != hostHeader_) return 403;
    const auto origin = req.find(http::field::origin);
    if (origin != req.end() && sv(origin->value()) != origin_) return 403;
    const std::string_view target = sv(req.target());
    const std::size_t q = target.find('?');
    std::string_view token =
        q == std::string_view::npos ? std::string_view() : findParam(target.substr(q + 1), "token", '&');
    if (!sameSecret(token, token_)) return 401;
    return 0;
  }

  void serveHttp(tcp::socket socket);

  const std::string& token() const { return token_; }
  asio::io_context& ioc() { return ioc_; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor_.is_open()) return;
      if (!ec) {
        serveHttp(std::move(socket));
        accept();
        return;
      }
      // Out of descriptors (or another passing failure): the waiting connection stays queued and every
      // retry would fail at once, so pause instead of spinning until a descriptor is free.
      acceptRetry_.expires_after(kAcceptRetryDelay);
      acceptRetry_.async_wait([this](beast::error_code waitEc) {
        if (!waitEc) accept();
      });
    });
  }

  void stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
    std::set<std::shared_ptr<WsSession>> sessions;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      sessions.swap(sessions_);
    }
    for (const auto& s : sessions)
      s->close();
    ioc_.stop();
  }

  void broadcast(const std::string& message, bool event = false) {
    std::set<std::shared_ptr<WsSession>> sessions;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      sessions = sessions_;
    }
    for (const auto& s : sessions)
      s->send(message, event);
  }

  app::App& app_;
  const std::filesystem::path saveDir_;
  const std::string token_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_{ioc_};
  std::uint16_t port_ = 0;
  std::string hostHeader_;
  std::string origin_;
  app::CallDispatcher* dispatcher_ = nullptr;
  std::mutex mu_;
  std::set<std::shared_ptr<WsSession>> sessions_;
};

// One plain HTTP connection: serves page files until it is upgraded to a WebSocket or closed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, WebShell& server) : stream_(std::move(socket)), server_(server) {}

  void readNext() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->closeQuietly();
                       self->handle(self->parser_->release());
                     });
  }

 private:
  void handle(http::request<http::string_body> req) {
    const unsigned refused = server_.refusal(req);
    const std::string_view target = sv(req.target());
    const std::string_view path = target.substr(0, target.find('?'));
    if (refused == 0 && path == "/ws" && websocket::is_upgrade(req)) {
      stream_.expires_never();
      auto session = std::make_shared<WsSession>(stream_.release_socket(), server_);
      server_.addSession(session);
      session->start(std::move(req));
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->keep_alive(req.keep_alive() && refused == 0);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    res->set("X-Frame-Options", "DENY");
    if (refused != 0) {
      res->result(refused);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = refused == 401 ? "missing or wrong token\n" : "forbidden\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res->result(http::status::method_not_allowed);
      res->body() = "method not allowed\n";
    } else if (const auto asset = findPageAsset(path)) {
      res->result(http::status::ok);
      res->set(http::field::content_type, std::string(asset->mimeType));
      res->set("Content-Security-Policy",
               "default-src 'self'; connect-src 'self'; img-src 'self' data:; font-src 'self' data:; "
               "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
      if (req.method() == http::verb::get) {
        const bool page = path == "/" || path == "/index.html";
        res->body() = page ? withTokenInAssetLinks(asset->bytes, server_.token()) : std::string(asset->bytes);
      }
    } else {
      res->result(http::status::not_found);
      res->body() = "not found\n";
    }
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->closeQuietly();
      self->readNext();
    });
  }

  void closeQuietly() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  WebShell& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void WebShell::serveHttp(tcp::socket socket) {
  std::make_shared<HttpSession>(std::move(socket), *this)->readNext();
}

void WsSession::start(http::request<http::string_body> req) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kMaxMessageBytes);
  // Events and replies are small and should reach the page at once, not wait for the previous one's
  // acknowledgement.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::kHandshake) {
      self->server_.removeSession(self);
      return self->close();
    }
    self->state_ = State::kOpen;
    if (!self->queue_.empty()) self->writeNext();  // what was broadcast during the handshake
    self->readNext();
  });
}

void WsSession::readNext() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->server_.removeSession(self);
      return self->close();
    }
    const std::string text = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    auto call = app::parseCall(text);
    if (!call) {
      self->send(app::errorMessage(call.error().message()));
    } else {
      std::weak_ptr<WsSession> weak = self;
      self->server_.dispatcher().submit(std::move(call->method), std::move(call->args),
                                        [weak, id = call->id](const Expected<Json>& result) {
                                          if (auto s = weak.lock()) s->send(app::replyMessage(id, result));
                                        });
    }
    self->readNext();
  });
}

}  // namespace

int runWebShell(app::App& app, std::uint16_t port, const std::filesystem::path& saveDir) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "Error: crypto library unavailable\n");
    return 1;
  }
  auto shell = std::make_shared<WebShell>(app, saveDir);
  const ContextPtr root = Context::withCancel(Context::background());
  app.startup({shell, root});
  int status = 0;
  {
    app::CallDispatcher dispatcher(app, 8, 4096);
    shell->setDispatcher(&dispatcher);
    status = shell->run(port);
    root->cancel();
  }
  return status;
}

}  // namespace qrl::shell

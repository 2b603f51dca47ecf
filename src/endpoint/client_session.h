// One client connection of the local endpoint: HTTP/1.1 proxy requests (kept alive between plain
// requests) or, when the first byte is 5, a SOCKS5 handshake; ends in a tunnel or a closed connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "endpoint/http_message.h"
#include "endpoint/local_endpoint.h"
#include "endpoint/socks5.h"

namespace qrl::endpoint {

inline constexpr std::uint32_t kMaxRequestHead = 64 * 1024;

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  // `slot` stays with the client connection, into its tunnel if it gets one.
  ClientSession(std::shared_ptr<LocalEndpoint> endpoint, boost::asio::ip::tcp::socket client,
                std::shared_ptr<void> slot);
  ~ClientSession();

  void start();
  // Closes the connection if it is waiting for a request; otherwise it closes after the current one.
  void closeWhenIdle();

  // Used by the forwarding of plain requests.
  boost::asio::ip::tcp::socket& client() { return client_; }
  boost::beast::flat_buffer& clientBuffer() { return buffer_; }
  boost::beast::http::request_parser<boost::beast::http::buffer_body>& request() { return *request_; }
  const std::shared_ptr<LocalEndpoint>& endpoint() const { return endpoint_; }
  // The exchange is over: read the next request when both sides allow it, else close.
  void requestDone(bool keepAlive);
  // Answers with one of the endpoint's plain-text errors and closes.
  void replyError(int status, const std::string& text);
  void closeClient();

 private:
  void armTimer(std::chrono::milliseconds timeout);
  void cancelTimer();
  void readFirstBytes();
  void readRequestHead();
  void onRequestHead();
  void handleConnect(const std::string& sessionKey);
  void handleHttp(const std::string& sessionKey);
  void socks5Step();
  void socks5Connect(const std::string& target, const std::string& sessionKey);
  void toTunnel(boost::asio::ip::tcp::socket upstream, std::string reply);
  std::string leftover();

  std::shared_ptr<LocalEndpoint> endpoint_;
  boost::asio::ip::tcp::socket client_;
  std::shared_ptr<void> slot_;
  boost::asio::steady_timer timer_;
  std::string clientHost_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> request_;
  std::optional<Socks5ServerHandshake> socks5_;
  std::string out_;
  DialHandle dial_;
  std::uint64_t timerGeneration_ = 0;
  bool idle_ = true;
  bool closeAfterRequest_ = false;
};

}  // namespace qrl::endpoint

// The service's HTTP/1.1 server: plain or TLS listeners, bounded request heads and bodies, time-outs on
// every read and write, a cap on open connections, a few threads for many connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/routes.h"

namespace qrl::service {

struct ListenAddress {
  std::string host;        // an IP address literal
  std::uint16_t port = 0;  // 0: any free port (tests)
  bool tls = false;
};

// "ADDR:PORT" or "[V6]:PORT".
Expected<ListenAddress> parseListenAddress(std::string_view text);

struct ServerOptions {
  std::vector<ListenAddress> listen;
  std::string tlsCertFile;  // PEM chain, for TLS listeners
  std::string tlsKeyFile;   // PEM private key
  std::size_t maxConnections = 2048;
  std::size_t maxHeadBytes = 16u << 10;
  std::size_t maxBodyBytes = kMaxReportBytes;
  std::chrono::milliseconds headTimeout{10000};  // TLS handshake and request head, also while idle
  std::chrono::milliseconds bodyTimeout{10000};
  std::chrono::milliseconds writeTimeout{30000};
  unsigned threads = 0;  // 0: one per core
  // A peer on loopback is a reverse proxy in front of the service: its X-Real-IP names the client.
  bool trustLoopbackProxy = true;
};

class HttpServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Binds every listener and starts serving; fails when one cannot be bound or the certificate or key
  // cannot be read.
  static Expected<std::unique_ptr<HttpServer>> start(const ServerOptions& options, Handler handler);
  virtual ~HttpServer() = default;

  // The bound ports, in the order of `listen`.
  virtual std::vector<std::uint16_t> ports() const = 0;
  // Connections open now.
  virtual std::size_t openConnections() const = 0;
  // Stops accepting, closes every connection and joins the threads; called by the destructor too.
  virtual void stop() = 0;
};

}  // namespace qrl::service

// The local proxy server: listens on 127.0.0.1 only, serves HTTP/1.1 proxy requests (CONNECT tunnels and
// plain requests with an absolute URL) and SOCKS5 clients on the same port, and forwards each through
// an upstream of the working pool chosen by the picker.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "endpoint/dialer.h"
#include "endpoint/picker.h"
#include "endpoint/runtime.h"
#include "endpoint/server_options.h"
#include "endpoint/settings.h"
#include "endpoint/working_pool.h"

namespace qrl::endpoint {

class ClientSession;

class LocalEndpoint : public std::enable_shared_from_this<LocalEndpoint> {
 public:
  using PoolSource = std::function<PoolSnapshot()>;

  // Binds 127.0.0.1 and the settings' port (normalised) before returning; "listen %s: %w" otherwise.
  static Expected<std::shared_ptr<LocalEndpoint>> create(EndpointRuntime& runtime, PoolSource pool,
                                                         const EndpointSettings& settings,
                                                         ServerOptions options = {});
  ~LocalEndpoint();
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;

  const std::string& addr() const { return addr_; }
  std::uint16_t port() const { return port_; }
  UpstreamPicker& picker() { return picker_; }
  const ServerOptions& options() const { return options_; }
  EndpointRuntime& runtime() { return runtime_; }

  // Stops accepting, closes idle clients and waits up to the grace period for requests in progress.
  // Open tunnels are left to end by themselves. Only the first call does anything; never call it from
  // the endpoint's own threads.
  void close();

  // The upstream for one request; none when the pool is empty.
  std::optional<scrape::Proxy> pickUpstream(std::string_view sessionKey);

  // Session bookkeeping.
  enum class SessionState { kIdle, kBusy, kGone };
  void setSessionState(ClientSession* session, SessionState state);
  bool closing() const;
  std::size_t openClients() const;

 private:
  struct Private {};

 public:
  LocalEndpoint(Private, EndpointRuntime& runtime, PoolSource pool, const EndpointSettings& settings,
                ServerOptions options);

 private:
  void accept();

  EndpointRuntime& runtime_;
  PoolSource pool_;
  ServerOptions options_;
  UpstreamPicker picker_;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
  std::uint16_t port_ = 0;
  std::once_flag closeOnce_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::size_t clients_ = 0;  // client connections open, tunnels included
  std::unordered_map<ClientSession*, std::pair<std::weak_ptr<ClientSession>, SessionState>> sessions_;
  std::size_t busy_ = 0;
};

// The concurrent-client cap for the process's descriptor limit: two descriptors per client (its own
// and its upstream's), with room kept for the rest of the program.
std::size_t clientCapForDescriptors(std::uint64_t descriptorLimit);

}  // namespace qrl::endpoint

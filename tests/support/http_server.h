// A scriptable HTTP/1.1 server on loopback for tests of our HTTP client: each path answers with whatever
// the test's handler returns, down to wrong framing, slow starts and bodies that never finish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qrl::testing {

// What the server received.
struct HttpExchange {
  std::string method, target;                  // target as sent, query included
  std::map<std::string, std::string> headers;  // names lower-cased; repeated fields joined with ", "
  std::string body;
};

struct HttpReply {
  int status = 200;
  // Sent verbatim and in order. Content-Length is added from the body unless given here (or a
  // Transfer-Encoding is, in which case the body must already be encoded). A given Content-Length that
  // differs from the body's size closes the connection after the body, so truncation can be staged.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Ends early, without a reply, when the client hangs up or the server stops.
  std::chrono::milliseconds delayBeforeHeaders{0};
  // Sends the headers and the first half of the body, then hangs until the client goes away or the
  // server stops.
  bool stallBody = false;
  bool closeWithoutReply = false;
};

// A header echo service's answer: {"headers": {name: value, ...}} with the request's headers.
HttpReply echoHeaders(const HttpExchange& request);

// Listens on `bindAddress` (any 127.x.y.z, or ::1) at a free port; one thread per connection, with
// keep-alive and pipelining. Handlers run on those threads, so state they share needs its own lock, and
// whatever they capture by reference must be declared before the server, which outlives it that way.
// Requests carrying a Transfer-Encoding are answered with 501.
class TestHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;

  explicit TestHttpServer(std::string bindAddress = "127.0.0.1");
  // Stops promptly even with stalled or idle clients; a handler that itself blocks is waited for.
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Exact match on the path, query ignored; a proxy-style absolute target matches by its path too.
  // Unknown paths get 404. May be called while clients are connected.
  void route(std::string path, Handler handler);
  void routeRedirect(std::string path, std::string location, int status = 302);

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;  // "http://127.0.0.1:PORT" + path
  std::vector<HttpExchange> exchanges() const;   // every request so far, in order of arrival
  std::size_t hits(std::string_view path) const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool serveOne(int fd, std::string& buffer);
  bool respond(int fd, const HttpExchange& request, const HttpReply& reply, bool keepAlive);

  std::string host_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::map<std::string, Handler, std::less<>> routes_;
  std::vector<HttpExchange> exchanges_;
  std::vector<int> openFds_;  // closed only under mutex_, so the destructor never shuts a reused number
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace qrl::testing

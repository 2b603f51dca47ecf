/*
 * Serves HTTP on a numeric address with replies scripted by the test's handlers. One thread
 * accepts connections and starts another for each; there serve() loops over serveOne(), which
 * parses a request, logs it, runs the matching handler and hands the result to respond(). A false
 * return travels back to serve() and closes the connection. Routes, request log, open descriptors
 * and connection threads are shared under mutex_. The destructor sets stopping_, shuts the sockets
 * down and joins the threads.
 */
#include "support/http_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base/json_doc.h"

namespace qrl::testing {
namespace {

// Limit for a request head still lacking its blank line, 1 MiB. It is checked before each read, so
// the buffer can pass it by up to one chunk.
constexpr std::size_t kMaxHead = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

// The result points into the argument's storage and is valid only as long as that is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Requests sent through a proxy carry the scheme and authority; routes only know paths.
std::string routePath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Handlers may return any number, so an unlisted code still gets a phrase.
    default:
      return "Status";
  }
}

// send() may take only part of the bytes, so the loop drops what was sent and goes on with the
// rest. False means the connection is no longer usable.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a client that hangs up mid-body must not kill the test with SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Blocks for one chunk and appends it to what is already buffered. False covers both an orderly
// close by the peer and an error.
bool receive(int fd, std::string& buffer) {
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// True once the peer hangs up or the socket is shut down locally (the destructor's way of waking every
// connection); false when `timeout` passes first. Data arriving meanwhile does not end the wait.
bool waitForHangUp(int fd, std::optional<std::chrono::milliseconds> timeout) {
  // Fixed once before the loop, so that a poll interrupted by a signal resumes with the time left
  // instead of starting over.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    // For poll(), -1 means no time limit.
    int wait = -1;
    if (timeout) {
      // Rounded up, so that 0.3 ms left waits 1 ms instead of polling with 0 and ending early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    // POLLIN is left out so that pipelined data does not wake the wait; poll() reports POLLHUP and
    // POLLERR without being asked.
    pollfd p{fd, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

// Returns false so that a caller can answer and close in one statement; after a request it could
// not parse, the start of the next one is unknown. For 400 the body is "Bad Request" and a
// newline, 12 bytes.
bool sendError(int fd, int status) {
  const std::string text = std::string(reasonPhrase(status)) + "\n";
  sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\nContent-Length: " +
                  std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
  return false;
}

}  // namespace

TestHttpServer::TestHttpServer(std::string bindAddress) : host_(std::move(bindAddress)) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST rules out a name look-up. The service "0" in the call below leaves the choice
  // of port to the kernel.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host_.c_str(), "0", &hints, &found); rc != 0) {
    throw std::runtime_error("test server: bad address " + host_ + ": " + ::gai_strerror(rc));
  }
  // Close-on-exec, so that children a test starts do not keep connections open behind its back.
  listenFd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = listenFd_ >= 0 && ::bind(listenFd_, found->ai_addr, found->ai_addrlen) == 0 &&
                  ::listen(listenFd_, SOMAXCONN) == 0;
  ::freeaddrinfo(found);
  // Large enough for IPv4 and IPv6 alike; getnameinfo() below then gives the port as digits for
  // either family.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (!ok || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    const std::string why = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("test server: cannot listen on " + host_ + ": " + why);
  }
  char service[NI_MAXSERV];
  ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, service, sizeof service,
                NI_NUMERICSERV);
  port_ = static_cast<std::uint16_t>(std::stoi(service));
  // Started last, when the listening socket and port_ are ready.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  // Must be set before the shutdown, or the woken accept loop could miss it and carry on.
  stopping_ = true;
  // Shutting a socket down wakes whatever blocks on it: accept, recv, send and poll alike.
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the acceptor has ended, no connection can be added behind the steps below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : openFds_)
      ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without the lock. Each takes mutex_ at
    // its end, so joining while holding it would deadlock.
    threads.swap(connections_);
  }
  for (auto& t : threads)
    t.join();
  ::close(listenFd_);
}

// A second call for the same path replaces the handler. A request already being handled keeps the
// copy it took.
void TestHttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(handler);
}

void TestHttpServer::routeRedirect(std::string path, std::string location, int status) {
  route(std::move(path), [location = std::move(location), status](const HttpExchange&) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Location", location}};
    return reply;
  });
}

std::string TestHttpServer::url(std::string_view path) const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<HttpExchange> TestHttpServer::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

// Compares without the query, so a request for "/a?x=1" counts for "/a"; the argument itself must
// be a bare path.
std::size_t TestHttpServer::hits(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(exchanges_.begin(), exchanges_.end(),
                                                [&](const auto& e) { return routePath(e.target) == path; }));
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Checked before the result of accept, as a shutdown makes it fail and a client may also slip
    // in just as the server stops.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Out of descriptors or an aborted handshake: neither is a reason to stop serving.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Held while the thread is created, so its closing step in serve() waits until both lists are
    // complete. Finished threads stay in connections_ until the destructor joins them.
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  try {
    // Lives as long as the connection, because a read may bring in the start of the next pipelined
    // request.
    std::string buffer;
    while (!stopping_ && serveOne(fd, buffer)) {
    }
  } catch (...) {
    // An escaping exception would end the whole test program; dropping the connection is enough.
  }
  std::lock_guard lock(mutex_);
  openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
  ::close(fd);
}

// Reads and answers one request; false when the connection is to be closed.
bool TestHttpServer::serveOne(int fd, std::string& buffer) {
  std::size_t headEnd;
  // Searches before reading, since the whole head may be left over from the previous read.
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) return sendError(fd, 431);
    if (!receive(fd, buffer)) return false;
  }

  HttpExchange request;
  const std::string_view head(buffer.data(), headEnd);
  // A request without header fields has no line break inside the head, so the request line is then
  // the whole head.
  const auto lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  // sp1 is the first space and sp2 the last; if they are the same, a part is missing. In "GET /a
  // HTTP/1.1" they are 3 and 6, which gives a target of 2 characters.
  if (sp1 == std::string_view::npos || sp2 == sp1) return sendError(fd, 400);
  request.method = requestLine.substr(0, sp1);
  request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version(requestLine.substr(sp2 + 1));
  if (!version.starts_with("HTTP/1.")) return sendError(fd, 400);

  // Here at stands on the line break before the next field, which start skips. The last field ends
  // at head.size(), and that ends the loop.
  for (std::size_t at = lineEnd; at < head.size();) {
    const std::size_t start = at + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    at = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return sendError(fd, 400);
    std::string& value = request.headers[lower(line.substr(0, colon))];
    value += (value.empty() ? "" : ", ") + std::string(trim(line.substr(colon + 1)));
  }
  // Gives a lower-cased copy for comparing, or an empty string for a field that was not sent. The
  // name must be passed in lower case, like the map's keys.
  const auto header = [&](const char* name) {
    const auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string() : lower(it->second);
  };

  const std::string connection = header("connection");
  // HTTP/1.0 closes unless the client asks to keep the connection; later versions keep it unless
  // asked to close.
  const bool keepAlive = version == "HTTP/1.0" ? connection.find("keep-alive") != std::string::npos
                                               : connection.find("close") == std::string::npos;

  // Only Content-Length is used to find the end of a body, so a chunked one could not be told from
  // the next request.
  if (request.headers.contains("transfer-encoding")) return sendError(fd, 501);
  std::size_t length = 0;
  if (const auto cl = request.headers.find("content-length"); cl != request.headers.end()) {
    const std::string& v = cl->second;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    // from_chars() stops at the first character that is not a digit, so the end must be checked
    // too: "12abc" would pass as 12. Repeated fields joined as "5, 5" are refused the same way,
    // and a number too large sets ec.
    if (ec != std::errc() || end != v.data() + v.size()) return sendError(fd, 400);
  }
  // Receiving the body moves the buffer: nothing may look into `head` after this point.
  const std::size_t bodyStart = headEnd + 4;
  // curl holds back a large upload for a second unless told to go on.
  if (header("expect") == "100-continue" && buffer.size() < bodyStart + length &&
      !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  // Body bytes that arrived together with the head already count.
  while (buffer.size() < bodyStart + length) {
    if (!receive(fd, buffer)) return false;
  }
  request.body = buffer.substr(bodyStart, length);
  // Removes just this request. With headEnd 50 and a body of 10 bytes, 64 bytes go, and what
  // follows belongs to the next request.
  buffer.erase(0, bodyStart + length);

  // Copied under the lock and called after it is released, so a handler may take its time or call
  // route() and exchanges() without a deadlock.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Logged before the handler runs, so requests without a route or with a failing handler are
    // counted too.
    exchanges_.push_back(request);
    if (const auto it = routes_.find(routePath(request.target)); it != routes_.end()) handler = it->second;
  }
  HttpReply reply;
  if (!handler) {
    reply.status = 404;
    reply.body = "no route for " + request.target + "\n";
  } else {
    try {
      reply = handler(request);
    } catch (const std::exception& e) {
      // Drops whatever reply was there. Exceptions not derived from std::exception pass on to
      // serve(), which closes without a reply.
      reply = HttpReply{};
      reply.status = 500;
      reply.body = std::string("handler threw: ") + e.what() + "\n";
    }
  }
  return respond(fd, request, reply, keepAlive);
}

bool TestHttpServer::respond(int fd, const HttpExchange& request, const HttpReply& reply, bool keepAlive) {
  if (reply.closeWithoutReply) return false;
  // A hang-up during the delay leaves nobody to answer.
  if (reply.delayBeforeHeaders.count() > 0 && waitForHangUp(fd, reply.delayBeforeHeaders)) return false;

  // These statuses never have a body in HTTP, so neither bytes nor an automatic Content-Length are
  // sent for them.
  const bool bodyless = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  std::optional<std::string_view> givenLength;
  bool givenFraming = false, givenConnection = false;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) {
    out += name + ": " + value + "\r\n";
    if (iequals(name, "content-length")) {
      // A view into reply.headers, which outlives this call. If the field is given twice, the last
      // one is compared.
      givenLength = trim(value);
      givenFraming = true;
    } else if (iequals(name, "transfer-encoding")) {
      givenFraming = true;
    } else if (iequals(name, "connection")) {
      givenConnection = true;
      if (lower(value).find("close") != std::string::npos) keepAlive = false;
    }
  }
  if (!givenFraming && !bodyless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  // With a declared length that does not match, the client can only learn where the body ends from
  // the connection closing.
  if (givenLength && *givenLength != std::to_string(reply.body.size())) keepAlive = false;
  if (!keepAlive && !givenConnection) out += "Connection: close\r\n";
  out += "\r\n";

  // A HEAD reply keeps its headers, including the length of the body it leaves out.
  const bool sendBody = request.method != "HEAD" && !bodyless;
  if (reply.stallBody) {
    // Half is rounded down: of 7 bytes, 3 are sent.
    if (sendBody) out.append(reply.body, 0, reply.body.size() / 2);
    // Without a timeout this lasts until the client leaves or the destructor shuts the socket
    // down.
    if (sendAll(fd, out)) waitForHangUp(fd, std::nullopt);
    return false;
  }
  if (sendBody) out += reply.body;
  // Sending comes first in the condition, so the reply goes out even when the connection is to
  // close.
  return sendAll(fd, out) && keepAlive;
}

// The names come back lower-cased and sorted, as the request's map holds them.
HttpReply echoHeaders(const HttpExchange& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers)
    headers[name] = value;
  return HttpReply{200, {{"Content-Type", "application/json"}}, jsonCompact(Json{{"headers", headers}})};
}

}  // namespace qrl::testing

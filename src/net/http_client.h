// Every direct HTTP request of the program goes through here (libcurl underneath): one request, its
// overall and connect time-outs, redirect cap, body cap, optional transparent decompression, the
// address rule on every connection, and cancellation through the context within a fraction of a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/outbound_policy.h"

namespace qrl::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in order. A later header replaces an earlier one of the same name (compared ignoring case).
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;

  void setHeader(std::string name, std::string value);
};

// Sends every request through a proxy: an HTTP proxy (absolute-form requests, CONNECT for https
// targets), SOCKS5 with host names resolved by the proxy, or SOCKS4 with names resolved here.
struct ProxyRoute {
  enum class Kind { kNone, kHttp, kSocks4, kSocks5 } kind = Kind::kNone;
  // "host:port", an IPv6 host in brackets: the canonical text of the address that was checked
  // (`canonicalProxyAddress`), never a listed host re-read by another parser.
  std::string address;
  // The connection to the proxy itself: proxies under test and upstreams must be public, whatever the
  // rule for the request's own target.
  AddressRule rule = AddressRule::kPublicOnly;
  bool hasAuth = false;  // Basic proxy authorisation (HTTP) or user/password (SOCKS5)
  std::string user;
  std::string password;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{30000};                 // the whole exchange: connect, redirects, body
  std::optional<std::chrono::milliseconds> connectTimeout;  // TCP and TLS set-up of each connection
  long maxRedirects = 10;                                   // 0: redirects are not followed
  std::size_t maxBodyBytes = 64u << 20;                     // longer bodies are cut here silently
  // Ask for compressed content on our own and undo it, so the body is always the plain bytes.
  bool transparentDecompression = false;
  AddressRule addressRule = AddressRule::kAny;
  // The request's end (time-out, cancellation) does not wait for a host-name look-up still running.
  bool abandonStalledLookup = false;
  // Host names are looked up anew for this request. Otherwise an answer the thread's driver got for an
  // earlier request stands for up to a minute, whatever the record's own lifetime, so two requests
  // for the same name can see different answers depending on the thread they run on.
  bool freshLookup = false;
  bool httpsOnly = false;  // the request and every redirect it follows must use https
  // The response's header fields are kept in `HttpResponse::headers`; a caller that reads only the
  // status and body spares their copies.
  bool keepHeaders = true;
  ProxyRoute proxy;
  // Receives the body instead of `HttpResponse::body`, with the response's status and headers already
  // filled in; returning false ends the transfer without error.
  std::function<bool(std::string_view chunk, const struct HttpResponse& response)> onBody;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response
  std::string body;
  bool truncated = false;                 // the body was cut at the cap or by the body receiver
  std::chrono::nanoseconds headAfter{0};  // from sending until the final response head had arrived

  // The first value of a header, compared ignoring case; empty when absent.
  std::string header(std::string_view name) const;
};

// Error texts name the method and URL the way the rest of the program's messages expect
// ("Get \"https://a.example/x\": ..."); a cancelled context gives its own error as the cause, a time-out
// an error of kind kTimeout.
Expected<HttpResponse> httpDo(const ContextPtr& ctx, const HttpRequest& request, const HttpOptions& options);

using HttpDone = std::function<void(Expected<HttpResponse>)>;

// The same request without a thread waiting for it: it runs on one of the process's shared transfer
// loops, and `done` receives the result on that loop's thread, where it must not block (nor may the
// body receiver). A request that cannot run there (SOCKS4 with an address rule for its target), or any
// request when no loop can be started, runs as `httpDo`: called from a loop, on a thread of its own;
// otherwise (or with no thread to spare) on the caller's, which then calls `done` before this returns.
void httpStart(const ContextPtr& ctx, HttpRequest request, HttpOptions options, HttpDone done);

}  // namespace qrl::net

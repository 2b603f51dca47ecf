#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <tuple>

#include "base/descriptors.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/cert_store.h"
#include "net/http_transfer.h"
#include "net/socks4.h"
#include "net/url.h"

namespace qrl::net {
namespace {

constexpr int kWakeableWaitMs = 1000;
constexpr int kUnwakeableWaitMs = 200;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view chunk(data, len);
  if (t->options->onBody) {
    if (!t->options->onBody(chunk, *t->response)) {
      t->response->truncated = true;
      t->stoppedByUs = true;
      return 0;
    }
    return len;
  }
  std::string& body = t->response->body;
  const std::size_t room = t->options->maxBodyBytes - std::min(body.size(), t->options->maxBodyBytes);
  if (len > room) {
    body.append(chunk.substr(0, room));
    t->response->truncated = true;
    t->stoppedByUs = true;
    return 0;
  }
  body.append(chunk);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.empty()) {
    t->response->headAfter = Clock::now() - t->started;  // the last head seen is the final response's
  } else if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response after a redirect or an interim reply
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      if (auto code = parseInt(line.substr(space + 1, 3))) t->response->status = static_cast<long>(*code);
    }
  } else if (!t->options->keepHeaders) {
    return len;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->response->headers.push_back(
        {std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1)))});
  }
  return len;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  std::optional<IpAddress> ip;
  std::uint16_t port = 0;
  if (const auto decoded = IpAddress::fromSockaddr(&addr->addr, addr->addrlen)) std::tie(ip, port) = *decoded;
  // Through an HTTP or SOCKS5 proxy (and SOCKS4 spoken by libcurl) the only connection curl opens is the
  // one to the proxy, so the proxy's rule applies to it as well; for SOCKS4 spoken here the address is
  // the target's and the exchange below checks the proxy's.
  const ProxyRoute::Kind kind = t->options->proxy.kind;
  const bool ownSocks4 = kind == ProxyRoute::Kind::kSocks4 && !t->onSharedLoop;
  const bool toProxy = kind != ProxyRoute::Kind::kNone && !ownSocks4;
  if (ip) {
    Status allowed = checkConnect(t->options->addressRule, *ip, port);
    if (allowed && toProxy) allowed = checkConnect(t->options->proxy.rule, *ip, port);
    if (!allowed) {
      t->refused = allowed.error();
      return CURL_SOCKET_BAD;
    }
  }
  if (ownSocks4) {
    // The connection to the target is opened through the proxy here; curl then sees it as connected.
    const auto v4 = ip ? ip->asV4() : std::nullopt;
    if (!v4) {
      if (!t->dialError) {
        const auto parsed = parseUrl(*t->url);
        t->dialError = errorf("socks4: no IPv4 for %s", {parsed ? parsed->hostname() : std::string()});
      }
      return CURL_SOCKET_BAD;
    }
    const auto timeout = t->options->connectTimeout.value_or(t->options->timeout);
    auto fd = socks4Connect(t->ctx, t->options->proxy.address, *v4, port, timeout, t->options->proxy.rule);
    if (!fd) {
      t->dialError = fd.error();
      return CURL_SOCKET_BAD;
    }
    return fd->release();
  }
  // A shortage of descriptors delays the connection; it must not read as a dead proxy. A loop cannot
  // wait here: it notes the shortage and runs the request again later.
  if (t->onSharedLoop) {
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0 && isDescriptorShortage(errno)) t->outOfDescriptors = true;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
  return openSocketWaiting(t->ctx, addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLcode onSslContext(CURL*, void* sslCtx, void*) {
  useSharedCertStore(sslCtx);
  return CURLE_OK;
}

int onSockopt(void* user, curl_socket_t, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  const bool ownSocks4 = t->options->proxy.kind == ProxyRoute::Kind::kSocks4 && !t->onSharedLoop;
  return ownSocks4 ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// "GET" becomes "Get", as request errors name the method.
std::string methodWord(const std::string& method) {
  std::string word = toLowerAscii(method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

}  // namespace

void HttpRequest::setHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const HttpHeader& h) { return equalsIgnoreCaseAscii(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCaseAscii(h.name, name)) return h.value;
  }
  return {};
}

void ensureCurlInitialised() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ok;
}

bool runsOnSharedLoop(const HttpOptions& options) {
  return options.proxy.kind != ProxyRoute::Kind::kSocks4 || options.addressRule == AddressRule::kAny;
}

Error requestError(const HttpRequest& request, const Error& cause) {
  const std::string op = methodWord(request.method.empty() ? "GET" : request.method);
  return errorf("%s %q: %w", {op, request.url, cause});
}

std::chrono::milliseconds transferTimeout(const ContextPtr& ctx, const HttpOptions& options) {
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(ctx->remaining(options.timeout));
  return std::max(std::min(total, options.timeout), std::chrono::milliseconds(1));
}

namespace {

TransferShape shapeOf(const HttpRequest& request, const HttpOptions& options, bool onSharedLoop) {
  TransferShape shape;
  shape.method = request.method.empty() ? "GET" : request.method;
  shape.hasBody = request.body.has_value();
  shape.httpsOnly = options.httpsOnly;
  shape.proxyKind = options.proxy.kind;
  shape.proxyAuth = options.proxy.hasAuth && options.proxy.kind != ProxyRoute::Kind::kNone &&
                    options.proxy.kind != ProxyRoute::Kind::kSocks4;
  shape.followRedirects = options.maxRedirects > 0;
  shape.decompress = options.transparentDecompression;
  shape.abandonStalledLookup = options.abandonStalledLookup;
  shape.freshLookup = options.freshLookup;
  shape.hasConnectTimeout = options.connectTimeout.has_value();
  shape.onSharedLoop = onSharedLoop;
  return shape;
}

// One header line as libcurl takes it: `name`, then `separator`, then `value`.
struct LinePieces {
  std::string_view name;
  std::string_view separator;
  std::string_view value;

  bool matches(const std::string& line) const {
    return line.size() == name.size() + separator.size() + value.size() && line.starts_with(name) &&
           std::string_view(line).substr(name.size()).starts_with(separator) && line.ends_with(value);
  }
  std::string text() const {
    std::string line;
    line.reserve(name.size() + separator.size() + value.size());
    return line.append(name).append(separator).append(value);
  }
};

// The header lines of a request, in order. curl adds "Accept: */*", "Expect: 100-continue" and a form
// type of its own; requests carry only what we set.
class RequestLines {
 public:
  explicit RequestLines(const HttpRequest& request) : request_(request) {
    const bool callerSetsType =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [](const HttpHeader& h) { return equalsIgnoreCaseAscii(h.name, "Content-Type"); });
    // A body goes out without a type unless the caller names one (curl would call it a form).
    fixed_ = request.body && !callerSetsType ? 3 : 2;
  }
  std::size_t size() const { return fixed_ + request_.headers.size(); }
  LinePieces operator[](std::size_t i) const {
    static constexpr std::string_view kFixed[] = {"Accept:", "Expect:", "Content-Type:"};
    if (i < fixed_) return {kFixed[i], {}, {}};
    const HttpHeader& h = request_.headers[i - fixed_];
    // An empty value needs the ";" form, or curl would drop the header.
    if (h.value.empty()) return {h.name, ";", {}};
    return {h.name, ": ", h.value};
  }
  bool sameAs(const std::vector<std::string>& lines) const {
    if (lines.size() != size()) return false;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (!(*this)[i].matches(lines[i])) return false;
    return true;
  }

 private:
  const HttpRequest& request_;
  std::size_t fixed_ = 2;
};

}  // namespace

Status setUpTransfer(TransferHandle& handle, Transfer& t, const HttpRequest& request,
                     const HttpOptions& options) {
  for (const auto& h : request.headers) {
    // One pass over each text: `find_first_of` looks every character up in the set with a call of its own.
    const auto has = [](std::string_view text, bool colonToo) {
      return std::any_of(text.begin(), text.end(),
                         [colonToo](char c) { return c == '\r' || c == '\n' || (colonToo && c == ':'); });
    };
    if (has(h.name, true) || has(h.value, false)) {
      return errorf("invalid header %q", {h.name});
    }
  }
  CURL* c = handle.easy_;
  t.options = &options;
  t.url = &request.url;
  TransferShape shape = shapeOf(request, options, t.onSharedLoop);
  // Options set only here stay as they are for the next request of the same shape; the rest of this
  // function sets what may differ between two such requests.
  const bool full = handle.shape_ != shape;
  if (full) {
    curl_easy_reset(c);
    handle.shape_.reset();
    handle.boundTo_ = nullptr;
    const char* protocols = options.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSockopt);
    // libcurl would parse the whole system bundle for every TLS handshake (about 30 ms of CPU each), or
    // keep one parsed copy per thread; instead it loads nothing and each TLS context gets the one store
    // the process shares.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    // Nor anything to look up for a proxy, unless libcurl speaks SOCKS4 and resolves the target: a
    // driver's cache would otherwise keep an entry for each of thousands of proxies, walked on every
    // look-up. The driver (the thread's own or a loop) is reused, and with it libcurl's cache of name
    // answers: a time of zero also keeps any earlier answer from a fresh look-up.
    const bool proxied = options.proxy.kind != ProxyRoute::Kind::kNone;
    if ((proxied && options.proxy.kind != ProxyRoute::Kind::kSocks4) || options.freshLookup)
      curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    if (shape.proxyAuth) curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    // Every request opens its own connection, so each is checked against its address rule and each
    // request through a proxy under test reaches that proxy anew.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    if (shape.followRedirects) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    if (options.transparentDecompression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // A look-up that outlives the request is left to finish on its own thread instead of holding the
    // caller until the system resolver gives up.
    if (options.abandonStalledLookup) curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    if (shape.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (shape.method != "GET" || shape.hasBody) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, shape.method.c_str());
    }
  }

  if (const RequestLines lines(request); full || !lines.sameAs(handle.headerLines_)) {
    std::vector<std::string> texts;
    curl_slist* list = nullptr;
    texts.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      texts.push_back(lines[i].text());
      curl_slist* longer = curl_slist_append(list, texts.back().c_str());
      if (longer == nullptr) {
        // The handle must not keep pointing at a list about to be freed; it starts afresh next time.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        handle.headers_.reset();
        handle.headerLines_.clear();
        handle.shape_.reset();
        return Error("cannot create a transfer");
      }
      list = longer;
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    handle.headers_.reset(list);
    handle.headerLines_ = std::move(texts);
  }

  t.outOfDescriptors = false;
  t.stoppedByUs = false;
  t.refused.reset();
  t.dialError.reset();
  t.errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (full || handle.boundTo_ != &t) {
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    handle.boundTo_ = &t;
  }
  // Only the route given here is used: the environment's proxy variables never redirect our traffic.
  // On a loop libcurl speaks SOCKS4 itself (the 9-byte request with an empty user id, as ours), since
  // our exchange blocks; it then resolves the target here too, first IPv4 address first.
  std::string_view scheme;
  if (options.proxy.kind == ProxyRoute::Kind::kHttp) scheme = "http://";
  if (options.proxy.kind == ProxyRoute::Kind::kSocks5) scheme = "socks5h://";
  if (options.proxy.kind == ProxyRoute::Kind::kSocks4 && t.onSharedLoop) scheme = "socks4://";
  const LinePieces proxyUrl{scheme, {}, scheme.empty() ? std::string_view() : options.proxy.address};
  if (full || !proxyUrl.matches(handle.proxyUrl_)) {
    handle.proxyUrl_ = proxyUrl.text();
    curl_easy_setopt(c, CURLOPT_PROXY, handle.proxyUrl_.c_str());
  }
  if (!scheme.empty()) {
    // The proxy is an address, not a name: there is no second address family to race, and libcurl's
    // race timer would only wake the waiting thread once more per request (at 200 ms, about when a slow
    // answer is still on its way).
    const auto raceAfter = static_cast<long>(options.connectTimeout.value_or(options.timeout).count());
    if (full || raceAfter != handle.raceAfterMs_) {
      curl_easy_setopt(c, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, raceAfter);
      handle.raceAfterMs_ = raceAfter;
    }
  }
  if (shape.proxyAuth) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, options.proxy.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, options.proxy.password.c_str());
  }
  if (shape.followRedirects && (full || options.maxRedirects != handle.maxRedirects_)) {
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.maxRedirects);
    handle.maxRedirects_ = options.maxRedirects;
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(transferTimeout(t.ctx, options).count()));
  if (options.connectTimeout) {
    const auto connectMs = static_cast<long>(std::max<long long>(1, options.connectTimeout->count()));
    if (full || connectMs != handle.connectTimeoutMs_) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
      handle.connectTimeoutMs_ = connectMs;
    }
  }
  handle.shape_ = std::move(shape);
  return {};
}

Expected<HttpResponse> concludeTransfer(CURL* c, Transfer& t, const HttpRequest& request, CURLcode result,
                                        bool cancelled) {
  const auto fail = [&](const Error& cause) { return requestError(request, cause); };
  if (cancelled || (result != CURLE_OK && !t.stoppedByUs && t.ctx->done())) {
    return fail(t.ctx->err().value_or(Error("context canceled", ErrorKind::kCanceled)));
  }
  if (result != CURLE_OK && !(t.stoppedByUs && result == CURLE_WRITE_ERROR)) {
    if (t.refused) return fail(*t.refused);
    if (t.dialError) return fail(*t.dialError);
    const std::string detail =
        t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) return fail(Error("timeout: " + detail, ErrorKind::kTimeout));
    if (result == CURLE_TOO_MANY_REDIRECTS)
      return fail(errorf("stopped after %d redirects", {t.options->maxRedirects}));
    return fail(Error(detail));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response->status = status;
  return std::move(*t.response);
}

Expected<HttpResponse> httpDo(const ContextPtr& ctx, const HttpRequest& request, const HttpOptions& options) {
  ensureCurlInitialised();
  if (auto err = ctx->err()) return requestError(request, *err);

  // Each thread keeps one transfer handle and one driver and reuses them: creating them per request
  // costs more CPU than a short request through a proxy does.
  thread_local std::unique_ptr<TransferHandle> handle;
  thread_local std::unique_ptr<CURLM, MultiDeleter> multi;
  // Whether a cancellation can wake this thread's driver: libcurl leaves a driver without its wake-up
  // pair when it cannot open one (out of descriptors).
  thread_local bool wakeable = false;
  if (!handle || handle->easy() == nullptr) handle = std::make_unique<TransferHandle>();
  if (!multi) {
    multi.reset(curl_multi_init());
    wakeable = multi && curl_multi_wakeup(multi.get()) == CURLM_OK;
    if (wakeable) curl_multi_poll(multi.get(), nullptr, 0, 0, nullptr);  // takes the test wake-up back
  }
  if (handle->easy() == nullptr || !multi) return requestError(request, Error("cannot create a transfer"));
  CURL* c = handle->easy();

  HttpResponse response;
  Transfer transfer;
  transfer.response = &response;
  transfer.ctx = ctx;
  if (Status set = setUpTransfer(*handle, transfer, request, options); !set)
    return requestError(request, set.error());

  transfer.started = Clock::now();
  curl_multi_add_handle(multi.get(), c);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    CURLM* m = multi.get();
    CancelHook wake = ctx->onCancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      if (CURLMsg* msg = curl_multi_info_read(m, &queued); msg != nullptr && msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        break;
      }
      if (running == 0) break;
      if (ctx->done()) {
        cancelled = true;
        break;
      }
      // A wait ends on the connection's activity, on libcurl's own timers (the time-outs among them) and
      // on a cancellation's wake-up; its limit only bounds how late a driver without a wake-up pair sees
      // a cancellation. Waking more often costs a round of the loop each time on every waiting thread.
      curl_multi_poll(m, nullptr, 0, wakeable ? kWakeableWaitMs : kUnwakeableWaitMs, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return concludeTransfer(c, transfer, request, result, cancelled);
}

}  // namespace qrl::net

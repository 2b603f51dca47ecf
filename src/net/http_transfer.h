// One request's libcurl transfer, set up and read back the same way whichever driver runs it: the
// calling thread's own (`httpDo`) or a shared transfer loop (`httpStart`). Internal to the net library.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace qrl::net {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What decides which options a transfer is given: two requests of the same shape set the same options,
// some with other values.
struct TransferShape {
  std::string method;
  bool hasBody = false;
  bool httpsOnly = false;
  ProxyRoute::Kind proxyKind = ProxyRoute::Kind::kNone;
  bool proxyAuth = false;
  bool followRedirects = false;
  bool decompress = false;
  bool abandonStalledLookup = false;
  bool freshLookup = false;
  bool hasConnectTimeout = false;
  bool onSharedLoop = false;
  bool operator==(const TransferShape&) const = default;
};

// The state libcurl's callbacks see while a transfer runs. `setUpTransfer` clears what a request's
// transfer found (the flags, errors and error text); the caller sets the rest.
struct Transfer {
  const HttpOptions* options = nullptr;
  HttpResponse* response = nullptr;
  ContextPtr ctx;
  Clock::time_point started;
  const std::string* url = nullptr;  // the request's
  // On a shared loop no callback may block: a shortage of descriptors fails the connection (and the
  // loop tries the request again a little later), and SOCKS4 is spoken by libcurl itself.
  bool onSharedLoop = false;
  bool outOfDescriptors = false;
  bool stoppedByUs = false;        // the body cap or receiver ended the transfer: not an error
  std::optional<Error> refused;    // the address rule turned the connection down
  std::optional<Error> dialError;  // why the SOCKS4 opener gave no connection
  char errbuf[CURL_ERROR_SIZE] = {};
};

// A libcurl transfer handle kept for reuse, with what it was last set up for: a request of the same
// shape as the last sets only what differs, since a reset and a full set-up cost more CPU than a short
// request through a proxy does. The header list lives here, as the handle refers to it, and so may the
// callbacks' state: a handle set up for the same `Transfer` again keeps its callbacks' data.
class TransferHandle {
 public:
  TransferHandle() : easy_(curl_easy_init()) {}
  ~TransferHandle() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  // Null when libcurl could not make one.
  CURL* easy() const { return easy_; }
  // A transfer state that lives as long as the handle, for drivers that keep one request per handle.
  Transfer& transfer() { return transfer_; }

 private:
  friend Status setUpTransfer(TransferHandle& handle, Transfer& t, const HttpRequest& request,
                              const HttpOptions& options);
  CURL* easy_;
  Transfer transfer_;
  const Transfer* boundTo_ = nullptr;   // whose address the callbacks' data options hold
  std::optional<TransferShape> shape_;  // none: the next set-up starts from a reset
  std::vector<std::string> headerLines_;
  HeaderList headers_;
  std::string proxyUrl_;
  // The values of the number options that may differ between requests of one shape, as last set.
  long raceAfterMs_ = 0;
  long maxRedirects_ = 0;
  long connectTimeoutMs_ = 0;
};

void ensureCurlInitialised();

// Whether a request can run on a shared loop: every callback of its transfer returns at once. SOCKS4
// through libcurl's own exchange cannot apply an address rule to the target, only to the proxy.
bool runsOnSharedLoop(const HttpOptions& options);

// Sets up `handle` for `request`: in full after a reset when its last request had another shape,
// otherwise only what a request of that shape may change. Fails only for a header that cannot be sent.
Status setUpTransfer(TransferHandle& handle, Transfer& t, const HttpRequest& request,
                     const HttpOptions& options);

// The transfer's overall time-out from now: the request's own, cut to what is left of the context's.
std::chrono::milliseconds transferTimeout(const ContextPtr& ctx, const HttpOptions& options);

// The request's result once its transfer ended with `result`; `cancelled` when the context ended it.
Expected<HttpResponse> concludeTransfer(CURL* c, Transfer& t, const HttpRequest& request, CURLcode result,
                                        bool cancelled);

// The error of a request that never got to run.
Error requestError(const HttpRequest& request, const Error& cause);

}  // namespace qrl::net

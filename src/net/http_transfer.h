// One request's libcurl transfer, set up and read back the same way whichever driver runs it: the
// calling thread's own (`httpDo`) or a shared transfer loop (`httpStart`). Internal to the net library.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace qrl::net {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The state libcurl's callbacks see while a transfer runs.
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

void ensureCurlInitialised();

// Whether a request can run on a shared loop: every callback of its transfer returns at once. SOCKS4
// through libcurl's own exchange cannot apply an address rule to the target, only to the proxy.
bool runsOnSharedLoop(const HttpOptions& options);

// Sets up `c` (reset first) for `request`; `headers` receives the header list the handle refers to.
// Fails only for a header that cannot be sent.
Status setUpTransfer(CURL* c, Transfer& t, const HttpRequest& request, const HttpOptions& options,
                     HeaderList& headers);

// The transfer's overall time-out from now: the request's own, cut to what is left of the context's.
std::chrono::milliseconds transferTimeout(const ContextPtr& ctx, const HttpOptions& options);

// The request's result once its transfer ended with `result`; `cancelled` when the context ended it.
Expected<HttpResponse> concludeTransfer(CURL* c, Transfer& t, const HttpRequest& request, CURLcode result,
                                        bool cancelled);

// The error of a request that never got to run.
Error requestError(const HttpRequest& request, const Error& cause);

}  // namespace qrl::net

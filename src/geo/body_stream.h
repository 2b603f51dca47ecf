// An HTTP response body read by pulling (internal to src/geo). The HTTP client pushes the body into a
// callback; the download wants to read it like a file, through a gzip reader, a chunk at a time. The
// transfer therefore runs on a thread of its own and hands the body over through a small bounded queue:
// neither side ever holds more than a few chunks, whatever the size of the body.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/gzip.h"
#include "geo/download.h"
#include "net/http_client.h"

namespace qrl::geo::detail {

class BodyStream {
 public:
  // Starts the request at once. `ctx` bounds the whole transfer, body included.
  BodyStream(const ContextPtr& ctx, net::HttpRequest request, net::HttpOptions options);
  // Ends the transfer if it still runs (which closes the body) and waits for its thread.
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The final response's status, once its head has arrived; the transfer's error when there is none.
  Expected<long> status();
  // The next bytes of the body: at least one unless the body has ended or failed.
  IoResult read(char* buffer, std::size_t capacity);

 private:
  void run(const net::HttpRequest& request, net::HttpOptions options);
  // Waits until `ready` holds; false once the caller's context is done, whatever else holds.
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Pred ready);

  // The caller's context bounds the stream: once it is done, reads fail with its error at once. The
  // transfer itself runs under a context of its own, cancelled with the caller's or by the destructor,
  // and without the caller's deadline: the client's time-out would otherwise race the deadline and end
  // the transfer with a time-out error instead of the caller's.
  ContextPtr parent_;
  ContextPtr transfer_;
  CancelHook parentHook_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t frontUsed_ = 0;
  std::size_t queued_ = 0;
  bool headSeen_ = false;
  long status_ = 0;
  bool finished_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

// A gzip stream over a body: reads compressed bytes from the body and hands out inflated ones. Input
// goes to the inflater in small slices, so one call never inflates more than about a megabyte.
class GzipSource {
 public:
  explicit GzipSource(BodyStream& body) : body_(body), inflater_(kMaxInflatedBytes) {}
  // Reads the start of the body and checks that it is a gzip stream.
  Status open();
  IoResult read(char* buffer, std::size_t capacity);

 private:
  Status fill();

  BodyStream& body_;
  GzipInflater inflater_;
  std::string in_;
  std::size_t inUsed_ = 0;
  std::string out_;
  std::size_t outUsed_ = 0;
  bool bodyEnded_ = false;
  bool ended_ = false;
};

}  // namespace qrl::geo::detail

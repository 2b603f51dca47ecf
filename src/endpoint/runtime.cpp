#include "endpoint/runtime.h"

#include <algorithm>

#include "net/cert_store.h"

namespace qrl::endpoint {

EndpointRuntime::EndpointRuntime(unsigned threads)
    : work_(boost::asio::make_work_guard(io_)), tls_(boost::asio::ssl::context::tls_client) {
  tls_.set_verify_mode(boost::asio::ssl::verify_peer);
  net::useSharedCertStore(tls_.native_handle());
  if (threads == 0) threads = std::max(2U, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { io_.run(); });
}

EndpointRuntime::~EndpointRuntime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    t.join();
}

}  // namespace qrl::endpoint

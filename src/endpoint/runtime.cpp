#include "endpoint/runtime.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "net/cert_store.h"

namespace qrl::endpoint {

EndpointRuntime::EndpointRuntime(unsigned threads) : tls_(boost::asio::ssl::context::tls_client) {
  tls_.set_verify_mode(boost::asio::ssl::verify_peer);
  net::useSharedCertStore(tls_.native_handle());
  if (threads == 0) threads = std::max(2U, std::thread::hardware_concurrency());
  contexts_.reserve(threads);
  work_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // A hint of 1: the context is run by one thread, which spares it the locking meant for several.
    contexts_.push_back(std::make_unique<Context>(1));
    // A context opens its event descriptors on first use; open them now, so that a connection dealt to
    // a context for the first time later does not look like descriptors leaked by the endpoint.
    const boost::asio::steady_timer opensTheReactor(*contexts_.back());
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  threads_.reserve(threads);
  for (auto& ctx : contexts_)
    threads_.emplace_back([io = ctx.get()] { io->run(); });
}

EndpointRuntime::~EndpointRuntime() {
  work_.clear();
  for (auto& ctx : contexts_)
    ctx->stop();
  for (auto& t : threads_)
    t.join();
  for (auto& ctx : contexts_)
    ctx->shutdown();
  contexts_.clear();
}

boost::asio::io_context& EndpointRuntime::nextIo() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace qrl::endpoint

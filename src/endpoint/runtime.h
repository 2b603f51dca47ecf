// The threads the endpoint runs on: about one per core, each running an I/O context of its own. A
// client connection, its upstream, its timers and its tunnel all live on the context it was accepted
// onto, so one request's steps never hop between threads (at one client, a shared context served by two
// threads handed every completion over between cores and cost two fifths of the requests per second).
// The runtime outlives each endpoint, so tunnels that were open when an endpoint closed keep running,
// and ends with its owner.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace qrl::endpoint {

class EndpointRuntime {
 public:
  // 0 threads means one per core, at least two.
  explicit EndpointRuntime(unsigned threads = 0);
  // Stops every connection still open and joins the threads.
  ~EndpointRuntime();
  EndpointRuntime(const EndpointRuntime&) = delete;
  EndpointRuntime& operator=(const EndpointRuntime&) = delete;

  // The first context: listeners live here.
  boost::asio::io_context& io() { return *contexts_.front(); }
  // The context for the next accepted connection, in turn. Each context runs on exactly one thread,
  // so its executor already runs a connection's handlers one at a time.
  boost::asio::io_context& nextIo();
  // TLS towards targets of plain https:// requests, verified against the program's shared store.
  boost::asio::ssl::context& tls() { return tls_; }
  std::size_t threadCount() const { return threads_.size(); }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // Operations still queued on one context can hold objects of another (a pending accept holds the
  // socket it will hand over, made on the connection's context), so every context drops its queue
  // before any of them is destroyed.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::execution_context::shutdown;
    using io_context::io_context;
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> work_;
  std::atomic<std::size_t> next_{0};
  boost::asio::ssl::context tls_;
  std::vector<std::thread> threads_;
};

}  // namespace qrl::endpoint

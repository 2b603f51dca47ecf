// The threads the endpoint runs on: one I/O context served by about one thread per core. It outlives
// each endpoint, so tunnels that were open when an endpoint closed keep running, and ends with its owner.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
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

  boost::asio::io_context& io() { return io_; }
  // TLS towards targets of plain https:// requests, verified against the program's shared store.
  boost::asio::ssl::context& tls() { return tls_; }
  std::size_t threadCount() const { return threads_.size(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ssl::context tls_;
  std::vector<std::thread> threads_;
};

}  // namespace qrl::endpoint

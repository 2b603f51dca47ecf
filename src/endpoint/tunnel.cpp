/*
 * Relays bytes through two independent loops, one per direction, over a pair of non-blocking
 * sockets. Each loop waits until its source is readable, reads, writes those bytes out in full and
 * reads again. The pending handlers share ownership of the tunnel, so it lives as long as an
 * operation is outstanding. An error or end of stream in one loop closes both sockets, which ends
 * the other loop too.
 */
#include "endpoint/tunnel.h"

#include <array>
#include <boost/asio/write.hpp>
#include <memory>

namespace qrl::endpoint {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kRelayBuffer = 16 * 1024;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket client, tcp::socket upstream, std::shared_ptr<void> hold)
      : client_(std::move(client)), upstream_(std::move(upstream)), hold_(std::move(hold)) {}

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object.
  void start(std::string early) {
    error_code ignored;
    client_.set_option(asio::socket_base::keep_alive(true), ignored);
    upstream_.set_option(asio::socket_base::keep_alive(true), ignored);
    // Non-blocking mode makes read_some() in relay() report would_block on an empty socket instead
    // of stalling the executor's thread.
    client_.non_blocking(true, ignored);
    upstream_.non_blocking(true, ignored);
    if (early.empty()) {
      wait(client_, upstream_, toUpstream_);
    } else {
      // The string must outlive the asynchronous write, so the handler shares it. The client is
      // not read until that write completes, which keeps these bytes ahead of later ones.
      auto pending = std::make_shared<std::string>(std::move(early));
      asio::async_write(upstream_, asio::buffer(*pending),
                        [self = shared_from_this(), pending](error_code ec, std::size_t) {
                          if (ec) return self->shutdown();
                          self->wait(self->client_, self->upstream_, self->toUpstream_);
                        });
    }
    wait(upstream_, client_, toClient_);
  }

 private:
  struct Direction {
    std::unique_ptr<std::array<char, kRelayBuffer>> data;
  };

  // Waits until `from` is readable, then relays.
  void wait(tcp::socket& from, tcp::socket& to, Direction& dir) {
    from.async_wait(tcp::socket::wait_read, [self = shared_from_this(), &from, &to, &dir](error_code ec) {
      if (ec || self->done_) return self->shutdown();
      self->relay(from, to, dir);
    });
  }

  // Reads what is there and writes it to `to`, again and again while `from` has more, so a stream
  // costs one read and one write per buffer; once `from` runs dry the buffer goes and it waits.
  void relay(tcp::socket& from, tcp::socket& to, Direction& dir) {
    if (!dir.data) dir.data = std::make_unique<std::array<char, kRelayBuffer>>();
    error_code rec;
    const std::size_t n = from.read_some(asio::buffer(*dir.data), rec);
    if (rec == asio::error::would_block) {
      dir.data.reset();  // idle tunnels keep no buffer
      return wait(from, to, dir);
    }
    if (rec || n == 0) return shutdown();
    // The next read of this direction starts only after the write completes, so the buffer is not
    // overwritten while in use.
    asio::async_write(to, asio::buffer(dir.data->data(), n),
                      [self = shared_from_this(), &from, &to, &dir](error_code wec, std::size_t) {
                        if (wec || self->done_) return self->shutdown();
                        self->relay(from, to, dir);
                      });
  }

  // The body runs once: closing the sockets aborts the other direction's pending operation, whose
  // handler calls in again and returns at done_.
  void shutdown() {
    if (done_) return;
    done_ = true;
    error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    upstream_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
    upstream_.close(ignored);
  }

  tcp::socket client_;
  tcp::socket upstream_;
  std::shared_ptr<void> hold_;
  Direction toUpstream_;
  Direction toClient_;
  bool done_ = false;
};

}  // namespace

void startTunnel(tcp::socket client, tcp::socket upstream, std::string toUpstream,
                 std::shared_ptr<void> hold) {
  std::make_shared<Tunnel>(std::move(client), std::move(upstream), std::move(hold))
      ->start(std::move(toUpstream));
}

}  // namespace qrl::endpoint

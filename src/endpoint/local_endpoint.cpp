/*
 * Listens on the IPv4 loopback address and turns each accepted connection into a client session,
 * up to a limit. The acceptor is used on its own strand once accepting has begun, while sessions
 * run on contexts handed out by the runtime. The client count, the session table, the busy count
 * and the closing flag are shared between those threads and guarded by mu_. Sessions report their
 * state back here, and close() uses those reports to stop accepting, ask sessions to end and wait
 * a limited time for busy ones.
 */
#include "endpoint/local_endpoint.h"

#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "base/format.h"
#include "base/strings.h"
#include "endpoint/client_session.h"

namespace qrl::endpoint {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Halves what is left because a client can need two descriptors, its own socket and one to an
// upstream. A limit of 1024 gives (1024 - 256) / 2 = 384. Up to 320 the answer is a fixed 32,
// which also keeps the subtraction from wrapping, and 321 gives 32 as well, so there is no jump.
std::size_t clientCapForDescriptors(std::uint64_t descriptorLimit) {
  constexpr std::uint64_t kReserved = 256;  // the rest of the program: scans, stores, the window
  if (descriptorLimit <= kReserved + 64) return 32;
  return static_cast<std::size_t>((descriptorLimit - kReserved) / 2);
}

namespace {

// Uses the soft limit, the one in force. An unknown or unlimited value is treated as 1024, giving
// 384 clients.
std::size_t defaultClientCap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return clientCapForDescriptors(1024);
  return clientCapForDescriptors(limit.rlim_cur);
}

}  // namespace

LocalEndpoint::LocalEndpoint(Private, EndpointRuntime& runtime, PoolSource pool,
                             const EndpointSettings& settings, ServerOptions options)
    : runtime_(runtime),
      pool_(std::move(pool)),
      options_(options),
      picker_(settings.Mode, settings.RotateMin),
      acceptStrand_(asio::make_strand(runtime.io())),
      acceptor_(acceptStrand_) {
  // Zero asks for a limit derived from the process; any other value is taken as given.
  if (options_.maxClients == 0) options_.maxClients = defaultClientCap();
}

LocalEndpoint::~LocalEndpoint() = default;

Expected<std::shared_ptr<LocalEndpoint>> LocalEndpoint::create(EndpointRuntime& runtime, PoolSource pool,
                                                               const EndpointSettings& requested,
                                                               ServerOptions options) {
  const EndpointSettings settings = normalized(requested);
  auto ep = std::make_shared<LocalEndpoint>(Private{}, runtime, std::move(pool), settings, options);
  const std::string where = "127.0.0.1:" + std::to_string(settings.Port);
  error_code ec;
  const tcp::endpoint bindTo(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(settings.Port));
  ep->acceptor_.open(bindTo.protocol(), ec);
  // Lets the port be bound again while old connections to it linger after a restart. Each step
  // runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) ep->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ep->acceptor_.bind(bindTo, ec);
  if (!ec) ep->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    ep->acceptor_.close(ignored);
    return errorf("listen %s: %w", {"tcp " + where, Error("bind: " + errnoText(ec.value()))});
  }
  const auto local = ep->acceptor_.local_endpoint(ec);
  ep->port_ = local.port();
  ep->addr_ = local.address().to_string() + ":" + std::to_string(local.port());
  // Accepting starts here and not in the constructor, because accept() calls shared_from_this(),
  // which needs the finished shared_ptr.
  asio::dispatch(ep->acceptStrand_, [ep] { ep->accept(); });
  return ep;
}

void LocalEndpoint::accept() {
  // The connection goes to the next context, where all of its steps run.
  acceptor_.async_accept(
      runtime_.nextIo().get_executor(), [self = shared_from_this()](error_code ec, tcp::socket socket) {
        // The only way out of the accept loop; returning drops the reference to the endpoint that
        // the pending accept held.
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (!ec) {
          bool admitted = false;
          {
            // Test and increment share one lock, since connections end on other threads and
            // close() may set the flag at the same time.
            const std::lock_guard<std::mutex> lock(self->mu_);
            if (!self->closing_ && self->clients_ < self->options_.maxClients) {
              ++self->clients_;
              admitted = true;
            }
          }
          if (admitted) {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);  // as for upstreams (dialer.cpp)
            // Counts the connection until its socket is gone, also when it ends up in a tunnel.
            std::shared_ptr<void> slot(nullptr, [ep = self](void*) {
              // Runs when the last copy of the slot is released, although its pointer is null. It
              // takes mu_, so no thread may drop a last copy while holding that mutex. The
              // captured endpoint stays alive as long as a slot does.
              const std::lock_guard<std::mutex> lock(ep->mu_);
              --ep->clients_;
            });
            auto session = std::make_shared<ClientSession>(self, std::move(socket), std::move(slot));
            {
              const std::lock_guard<std::mutex> lock(self->mu_);
              // Registered before start(), so that the session's first state report finds its
              // entry. The weak pointer keeps the table from prolonging a session's life.
              self->sessions_.emplace(
                  session.get(), std::make_pair(std::weak_ptr<ClientSession>(session), SessionState::kIdle));
            }
            session->start();
          } else {
            // A refused connection is not counted; the write handler holds the socket and the text
            // until the reply is out.
            auto sock = std::make_shared<tcp::socket>(std::move(socket));
            auto reply = std::make_shared<std::string>(errorReply(503, "too many client connections"));
            asio::async_write(*sock, asio::buffer(*reply), [sock, reply](error_code, std::size_t) {
              error_code ignored;
              sock->close(ignored);
            });
          }
        }
        // Errors such as running out of descriptors end this accept only; the next one may succeed.
        self->accept();
      });
}

// Keeps busy_ equal to the number of entries marked kBusy. The old state is taken off before the
// new one is added, so repeating kBusy changes nothing: 3 goes to 2 and back to 3.
void LocalEndpoint::setSessionState(ClientSession* session, SessionState state) {
  const std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;  // already gone (a tunnel, or the end of the session)
  const SessionState old = it->second.second;
  if (old == SessionState::kBusy && busy_ > 0) --busy_;
  if (state == SessionState::kBusy) ++busy_;
  if (state == SessionState::kGone) {
    sessions_.erase(it);
  } else {
    it->second.second = state;
  }
  // Wakes close(), which may be waiting for busy_ to reach zero.
  cv_.notify_all();
}

bool LocalEndpoint::closing() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return closing_;
}

std::size_t LocalEndpoint::openClients() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return clients_;
}

std::optional<scrape::Proxy> LocalEndpoint::pickUpstream(std::string_view sessionKey) {
  // The snapshot is held for the whole pick; without a source or a pool there is no upstream to
  // offer.
  const PoolSnapshot pool = pool_ ? pool_() : PoolSnapshot();
  if (!pool) return std::nullopt;
  return picker_.pick(*pool, sessionKey);
}

// Blocks its caller. Later calls do nothing, and one made at the same time waits until the first
// has finished.
void LocalEndpoint::close() {
  std::call_once(closeOnce_, [this] {
    std::vector<std::shared_ptr<ClientSession>> open;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      // Set before the acceptor is closed, so a connection accepted in between is refused instead
      // of admitted.
      closing_ = true;
      for (auto& [ptr, entry] : sessions_) {
        if (auto s = entry.first.lock()) open.push_back(std::move(s));
      }
    }
    // The acceptor belongs to its strand, so it is closed there. Waiting keeps this local promise
    // valid for the handler and needs a runtime thread that can run the strand.
    std::promise<void> stopped;
    asio::dispatch(acceptStrand_, [this, &stopped] {
      error_code ignored;
      acceptor_.close(ignored);
      stopped.set_value();
    });
    stopped.get_future().wait();
    // Called without mu_, because a session's state report takes that mutex.
    for (auto& s : open)
      s->closeWhenIdle();
    // Dropping these references may destroy sessions and release their slots, which lock mu_, so
    // it has to happen before the lock below.
    open.clear();
    std::unique_lock<std::mutex> lock(mu_);
    // Waits only for busy sessions, and returns after closeGrace even if some still are.
    cv_.wait_for(lock, options_.closeGrace, [this] { return busy_ == 0; });
  });
}

}  // namespace qrl::endpoint

// Relays bytes both ways between a client and an upstream until either side ends, then closes both.
// An idle tunnel holds no buffer: one is taken only while bytes are in flight.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

namespace qrl::endpoint {

// `toUpstream` is sent to the upstream first: bytes the client sent before the tunnel was open. Both
// sockets must share one executor that runs their handlers one at a time. TCP keep-alive is switched on
// for both; no idle time-out applies. `hold` is kept until the tunnel ends.
void startTunnel(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream,
                 std::string toUpstream, std::shared_ptr<void> hold);

}  // namespace qrl::endpoint

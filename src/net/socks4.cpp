/*
 * Opens a connection to a target through a SOCKS4 proxy. socks4Dial reduces the target to an IPv4
 * address and a port; socks4Connect then reads the proxy address, applies the address rule, dials,
 * and exchanges request and reply. The rule comes before the dial, so a refused proxy is never
 * contacted. The connection stays in a UniqueFd throughout, so an early return closes it.
 */
#include "net/socks4.h"

#include <array>

#include "base/format.h"
#include "base/strings.h"

namespace qrl::net {
namespace {

// Checks the syntax, not the port range: socks4Connect refuses a proxy port above 65535, while
// socks4Dial cuts a target port to 16 bits.
Expected<std::int64_t> atoi(std::string_view text) {
  if (auto n = parseInt(text)) return *n;
  return errorf("strconv.Atoi: parsing %q: invalid syntax", {text});
}

}  // namespace

Expected<UniqueFd> socks4Connect(const ContextPtr& ctx, std::string_view proxyAddress,
                                 const std::array<std::uint8_t, 4>& targetV4, std::uint16_t targetPort,
                                 std::chrono::milliseconds timeout, AddressRule proxyRule) {
  auto proxy = splitHostPort(proxyAddress);
  if (!proxy) return proxy.error();
  auto proxyPort = atoi(proxy->port);
  if (!proxyPort) return proxyPort.error();
  // Takes literals only, so a proxy given by host name is refused below without a lookup.
  const auto proxyIp = IpAddress::parse(proxy->host);
  if (!proxyIp || *proxyPort < 0 || *proxyPort > 65535) {
    return errorf("dial tcp %s: address is not an IP literal with a port", {proxyAddress});
  }
  const auto proxyPortNumber = static_cast<std::uint16_t>(*proxyPort);
  if (Status allowed = checkConnect(proxyRule, *proxyIp, proxyPortNumber); !allowed) return allowed.error();
  auto fd = dialTcp(ctx, *proxyIp, proxyPortNumber, timeout);
  if (!fd) return fd.error();

  // A fresh deadline after the connect: a time-out of 5 s allows 5 s for connecting and another 5
  // s for the exchange.
  const Clock::time_point deadline = Clock::now() + timeout;
  // Version 4, command 1 (connect), the port with its high byte first (8080 is 0x1F 0x90), the
  // address, and the zero that ends the empty user id.
  const std::array<std::uint8_t, 9> request = {0x04,
                                               0x01,
                                               static_cast<std::uint8_t>(targetPort >> 8),
                                               static_cast<std::uint8_t>(targetPort & 0xFF),
                                               targetV4[0],
                                               targetV4[1],
                                               targetV4[2],
                                               targetV4[3],
                                               0x00};
  if (Status s = writeAll(ctx, fd->get(), request.data(), request.size(), deadline); !s) return s.error();
  std::array<std::uint8_t, 8> reply{};
  // Reads the eight bytes and no more, as anything after them is already the target's data and
  // belongs to the caller.
  if (Status s = readExactly(ctx, fd->get(), reply.data(), reply.size(), deadline); !s) return s.error();
  if (reply[1] != 0x5A) return errorf("socks4: rejected (0x%02x)", {reply[1]});
  return std::move(*fd);
}

Expected<UniqueFd> socks4Dial(const ContextPtr& ctx, std::string_view proxyAddress, std::string_view target,
                              std::chrono::milliseconds timeout, const Resolver& resolver,
                              AddressRule proxyRule) {
  auto split = splitHostPort(target);
  if (!split) return split.error();
  auto port = atoi(split->port);
  if (!port) return port.error();
  // Checked before the lookup because a Resolver is given no context and so cannot be told of a
  // cancellation.
  if (auto err = ctx->err()) return errorf("socks4 resolve %s: %w", {split->host, *err});
  std::vector<IpAddress> addresses;
  if (auto literal = IpAddress::parse(split->host)) {
    addresses.push_back(*literal);
  } else {
    addresses = resolver(split->host);
    if (addresses.empty()) {
      return errorf("socks4 resolve %s: %w", {split->host, errorf("lookup %s: no such host", {split->host})});
    }
  }
  std::optional<std::array<std::uint8_t, 4>> v4;
  for (const IpAddress& a : addresses) {
    if ((v4 = a.asV4())) break;
  }
  if (!v4) return errorf("socks4: no IPv4 for %s", {split->host});
  // Only the low 16 bits of the port go on the wire.
  return socks4Connect(ctx, proxyAddress, *v4,
                       static_cast<std::uint16_t>(static_cast<std::uint64_t>(*port) & 0xFFFF), timeout,
                       proxyRule);
}

}  // namespace qrl::net

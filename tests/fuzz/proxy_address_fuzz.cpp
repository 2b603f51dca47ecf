// Fuzzes the way from listed text to the address that is dialled. The input is a host text, a NUL and a
// port text; the whole input is also read as a pasted list. Invariants: a dial address reads back, with
// the strict parser, as itself; a host the host rule accepts always gives a dial address, and never one
// in a blocked range; every record any list parse makes can be dialled and is not blocked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/proxy_address.h"
#include "net/public_address.h"
#include "scrape/raw_list.h"

namespace {

void require(bool ok, const char* what, std::string_view host) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s (host %.*s)\n", what, static_cast<int>(host.size()),
                 host.data());
    std::abort();
  }
}

void checkRecord(const qrl::scrape::Proxy& p) {
  const auto address = qrl::net::canonicalProxyAddress(p.Host, p.Port);
  require(address.ok(), "a record without a dial address", p.Host);
  require(!qrl::net::isBlockedIP(address->ip), "a record dials a blocked address", p.Host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view host = input.substr(0, nul);
  const std::string_view portText =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  const std::int64_t port = qrl::scrape::parsePort(portText).value_or(8080);

  const auto address = qrl::net::canonicalProxyAddress(host, port);
  if (address.ok()) {
    const std::string text = address->text();
    const std::string hostText =
        text.front() == '[' ? text.substr(1, text.find(']') - 1) : text.substr(0, text.rfind(':'));
    require(qrl::net::IpAddress::parse(hostText) == address->ip, "the dial text reads as another address",
            host);
    require(text.substr(text.rfind(':') + 1) == std::to_string(port), "the dial text names another port",
            host);
  }
  if (qrl::scrape::validHost(host)) {
    require(address.ok(), "an accepted host cannot be dialled", host);
    require(!qrl::net::isBlockedIP(address->ip), "an accepted host dials a blocked address", host);
  }
  for (const auto& p : qrl::scrape::ParseRawListAuth(input))
    checkRecord(p);
  for (const auto& p : qrl::scrape::extractHostPort(input, "", 1))
    checkRecord(p);
  return 0;
}

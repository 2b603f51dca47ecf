// Feeds arbitrary bytes to the pasted-list parser and the free-text extractor and checks that every
// record they make is one the rest of the program can rely on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json_doc.h"
#include "scrape/proxy.h"
#include "scrape/raw_list.h"

namespace {

using qrl::scrape::Proxy;

void require(bool cond, const char* what, const Proxy& p) {
  if (cond) return;
  std::fprintf(stderr, "invariant broken: %s (host=%s port=%lld protocol=%s)\n", what, p.Host.c_str(),
               static_cast<long long>(p.Port), p.Protocol.c_str());
  std::abort();
}

// The JSON round trip costs far more than the parse under the sanitizers: on a 40,000-line list, doing it
// for every record of all six passes took over 20 s per input. The first records of each pass and then every
// 64th still cover every shape a list can give (each record goes through the same writer and reader).
bool roundTripWanted(std::size_t index) {
  return index < 1000 || index % 64 == 0;
}

void checkRecord(const Proxy& p, bool roundTrip) {
  require(qrl::scrape::validHost(p.Host), "host passes validHost", p);
  require(p.Port >= 1 && p.Port <= 65535, "port in range", p);
  require(qrl::scrape::parsePort(std::to_string(p.Port)) == p.Port, "port passes parsePort", p);
  require(p.Protocol.empty() || qrl::scrape::knownProtocol(p.Protocol) == p.Protocol, "known protocol", p);
  require(!p.HasAuth || (!p.User.empty() && p.User.find(':') == std::string::npos), "user form", p);
  require(p.HasAuth || (p.User.empty() && p.Pass.empty()), "no stray credentials", p);

  const std::string addr = p.Addr();
  const std::string key = p.Key();
  require(key.compare(0, p.Protocol.size() + 1 + addr.size(), p.Protocol + "|" + addr) == 0, "key holds addr",
          p);

  if (!roundTrip) return;
  // The JSON form must survive a round trip through the document writer.
  const auto doc = qrl::parseJson(qrl::jsonCompact(qrl::scrape::toJson(p)));
  require(doc.ok(), "json parses", p);
  Proxy back;
  require(qrl::scrape::proxyFromJson(*doc, back), "json decodes", p);
  require(back.Host == p.Host && back.Port == p.Port && back.Protocol == p.Protocol &&
              back.SourceID == p.SourceID && back.HasAuth == p.HasAuth,
          "json round trip", p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<Proxy> listed = qrl::scrape::ParseRawListAuth(text);
  std::unordered_set<std::string> keys;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Proxy& p = listed[i];
    checkRecord(p, roundTripWanted(i));
    require(p.SourceID == 0, "pasted lists have no source", p);
    require(keys.insert(p.Key()).second, "keys are unique", p);
  }

  for (const char* hint : {"", "http", "https", "socks4", "socks5"}) {
    const std::vector<Proxy> found = qrl::scrape::extractHostPort(text, hint, 900001);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Proxy& p = found[i];
      checkRecord(p, roundTripWanted(i));
      require(!p.HasAuth, "free text carries no credentials", p);
      require(p.SourceID == 900001, "source id kept", p);
    }
  }
  return 0;
}

// Enrichment against a DNS server on loopback that stands in for the reverse zones and the three
// blocklists: listed, answered outside 127/8, not listed, answers in a chosen order, a reverse look-up
// that never ends, and hosts that must not be looked up at all.
#include "prober/enrich.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/dns_server.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;
using qrl::testing::TestDnsServer;

scrape::Proxy hostProxy(const std::string& host) {
  scrape::Proxy p;
  p.Host = host;
  p.Port = 8080;
  return p;
}

const std::string kZen = "zen.spamhaus.org";
const std::string kSpamcop = "bl.spamcop.net";
const std::string kDrone = "dnsbl.dronebl.org";

class EnrichTest : public ::testing::Test {
 protected:
  Enricher enricher(std::chrono::milliseconds timeout = 2s) {
    return Enricher(timeout, net::DnsClient({dns.address()}));
  }
  Enrichment enrich(const std::string& host, std::chrono::milliseconds timeout = 2s) {
    return enricher(timeout).enrich(Context::background(), hostProxy(host));
  }

  TestDnsServer dns;
};

TEST_F(EnrichTest, ListedResidentialAddress) {
  dns.addPTR("10.2.0.192.in-addr.arpa", "10-2-0-192.dsl.example.net");
  dns.addA("10.2.0.192." + kZen, "127.0.0.2");
  dns.addA("10.2.0.192." + kSpamcop, "10.0.0.1");  // outside 127/8: ignored
  const Enrichment e = enrich("192.0.2.10");
  EXPECT_EQ(e.Hosting, "residential");
  EXPECT_EQ(e.BlacklistHits, std::vector<std::string>{kZen});
  EXPECT_TRUE(e.Blacklisted);
  // The reverse look-up first, then one question per zone under the reversed address.
  const auto q = dns.questions();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], "10.2.0.192.in-addr.arpa PTR");
  std::vector<std::string> rest(q.begin() + 1, q.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"10.2.0.192." + kSpamcop + " A", "10.2.0.192." + kDrone + " A",
                                            "10.2.0.192." + kZen + " A"}));
}

TEST_F(EnrichTest, BlocklistAnswers) {
  struct Case {
    std::vector<std::string> answers;  // A records of the zen entry; empty: no such name
    bool listed;
  } cases[] = {
      {{"127.0.0.2"}, true}, {{"127.255.255.254"}, true},
      {{"10.0.0.1"}, false}, {{"10.0.0.1", "127.0.0.4"}, true},  // one answer inside 127/8 is enough
      {{}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string address = "192.0.2." + std::to_string(++n);
    const std::string reversed = std::to_string(n) + ".2.0.192";
    for (const std::string& a : c.answers)
      dns.addA(reversed + "." + kZen, a);
    EXPECT_EQ(enricher().blacklistHits(Context::background(), reversed).size(), c.listed ? 1u : 0u)
        << address;
  }
}

TEST_F(EnrichTest, HitsInTheOrderTheAnswersArrive) {
  dns.addA("7.100.51.198." + kZen, "127.0.0.2");
  dns.addA("7.100.51.198." + kSpamcop, "127.0.0.2");
  dns.addA("7.100.51.198." + kDrone, "127.0.0.3");
  dns.delayAnswer("7.100.51.198." + kZen, 400ms);
  dns.delayAnswer("7.100.51.198." + kSpamcop, 200ms);
  const Enrichment e = enrich("198.51.100.7");
  EXPECT_EQ(e.BlacklistHits, (std::vector<std::string>{kDrone, kSpamcop, kZen}));
  EXPECT_EQ(e.Hosting, "datacenter");  // no PTR record at all
}

TEST_F(EnrichTest, BlocklistQueriesRunInParallel) {
  // Each list takes 400 ms; asked one after another they would not all fit in one second.
  for (const std::string& zone : {kZen, kSpamcop, kDrone}) {
    dns.addA("9.113.0.203." + zone, "127.0.0.2");
    dns.delayAnswer("9.113.0.203." + zone, 400ms);
  }
  dns.addPTR("9.113.0.203.in-addr.arpa", "mail.example.org");
  const Enrichment e = enrich("203.0.113.9", 1s);
  EXPECT_EQ(e.BlacklistHits.size(), 3u);
  EXPECT_EQ(e.Hosting, "");  // a name with no verdict
}

TEST_F(EnrichTest, ReverseLookupThatTimesOutUsesUpTheDeadline) {
  dns.neverAnswer("5.113.0.203.in-addr.arpa");
  dns.addA("5.113.0.203." + kZen, "127.0.0.2");
  const auto start = Clock::now();
  const Enrichment e = enrich("203.0.113.5", 1s);
  const auto took = Clock::now() - start;
  EXPECT_EQ(e.Hosting, "");              // a time-out gives no verdict
  EXPECT_TRUE(e.BlacklistHits.empty());  // the lists were asked after the deadline: not listed
  EXPECT_FALSE(e.Blacklisted);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2s);
}

TEST_F(EnrichTest, ReverseNames) {
  struct Case {
    std::string ptr;
    std::string want;
  } cases[] = {
      {"static.10.2.0.192.example.net", "datacenter"},
      {"192-0-2-10.example.net", "datacenter"},
      {"10.2.example.net", ""},
      {"edge.dc", "datacenter"},  // the name is taken with its final dot, so "dc." matches
      {"Home-Gateway.Example.", "residential"},
  };
  for (const auto& c : cases) {
    TestDnsServer server;
    server.addPTR("10.2.0.192.in-addr.arpa", c.ptr);
    const Enricher e(2s, net::DnsClient({server.address()}));
    EXPECT_EQ(e.hostingHint(Context::background(), "192.0.2.10"), c.want) << c.ptr;
  }
}

TEST_F(EnrichTest, OnlyIPv4AddressesAreEnriched) {
  for (const char* host : {"proxy.example", "2001:db8::1", "localhost"}) {
    const Enrichment e = enrich(host);
    EXPECT_TRUE(e.Hosting.empty()) << host;
    EXPECT_TRUE(e.BlacklistHits.empty()) << host;
  }
  EXPECT_TRUE(dns.questions().empty());  // not even asked

  dns.addPTR("10.2.0.192.in-addr.arpa", "cable.example.net");
  const Enrichment mapped = enrich("::ffff:192.0.2.10");
  EXPECT_EQ(mapped.Hosting, "residential");
  EXPECT_FALSE(dns.questions().empty());
}

TEST_F(EnrichTest, CancellationEndsTheLookupsAtOnce) {
  dns.neverAnswer("11.2.0.192.in-addr.arpa");
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  const auto start = Clock::now();
  const Enrichment e = enricher(10s).enrich(ctx, hostProxy("192.0.2.11"));
  const auto took = Clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(e.Hosting, "datacenter");  // cancelled, not timed out
  EXPECT_TRUE(e.BlacklistHits.empty());
}

TEST_F(EnrichTest, ManyProxiesAtOnce) {
  for (int i = 1; i <= 16; ++i) {
    const std::string rev = std::to_string(i) + ".100.51.198";
    dns.addPTR(rev + ".in-addr.arpa", i % 2 == 0 ? "dsl-" + std::to_string(i) + ".example" : "vps.example");
    if (i % 4 == 0) dns.addA(rev + "." + kDrone, "127.0.0.2");
  }
  const Enricher shared(2s, net::DnsClient({dns.address()}));
  std::vector<Enrichment> got(16);
  std::vector<std::thread> workers;
  for (int i = 1; i <= 16; ++i) {
    workers.emplace_back([&, i] {
      got[static_cast<std::size_t>(i - 1)] =
          shared.enrich(Context::background(), hostProxy("198.51.100." + std::to_string(i)));
    });
  }
  for (auto& w : workers)
    w.join();
  for (int i = 1; i <= 16; ++i) {
    const Enrichment& e = got[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(e.Hosting, i % 2 == 0 ? "residential" : "datacenter") << i;
    EXPECT_EQ(e.Blacklisted, i % 4 == 0) << i;
  }
}

}  // namespace
}  // namespace qrl::prober

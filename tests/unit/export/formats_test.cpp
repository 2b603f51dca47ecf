// Filters and output formats of exported proxies, byte for byte.
#include "export/formats.h"

#include <gtest/gtest.h>

#include "export/export_filter.h"

namespace qrl::exporting {
namespace {

// Leaves Alive at its default, so this is the dead result of the tests, with nothing but the proxy
// record filled in.
prober::Result result(std::string host, std::int64_t port, std::string protocol = "http") {
  prober::Result r;
  r.Proxy.Host = std::move(host);
  r.Proxy.Port = port;
  r.Proxy.Protocol = std::move(protocol);
  return r;
}

// Sets the result's own protocol beside the record's. Tests that need the two to differ change one
// of them afterwards.
prober::Result alive(std::string host, std::int64_t port, std::int64_t latency, std::string country = "",
                     std::string anonymity = "") {
  prober::Result r = result(std::move(host), port);
  r.Alive = true;
  r.Protocol = "http";
  r.LatencyMs = latency;
  r.Country = std::move(country);
  r.Anonymity = std::move(anonymity);
  return r;
}

TEST(ExportFilterTest, EachConditionAlone) {
  // The upper-case protocol sits in the record alone, so the protocol case below covers both the
  // fallback to the record and the folding of letters.
  prober::Result dead = result("192.0.2.1", 80, "HTTP");
  prober::Result fast = alive("192.0.2.2", 8080, 120, "DE", "Elite");
  fast.Enrich.Hosting = "Hosting";
  prober::Result slow = alive("192.0.2.3", 8080, 900, "de", "anonymous");
  slow.Enrich.Blacklisted = true;
  prober::Result risky = alive("192.0.2.4", 3128, 50);
  // 51 and 50 lie on either side of the maximum used below and show that the limit itself still
  // passes.
  risky.Fraud.Score = 51;
  prober::Result edge = alive("192.0.2.5", 3128, 50);
  edge.Fraud.Score = 50;
  const std::vector<prober::Result> all = {dead, fast, slow, risky, edge};

  struct Case {
    const char* name;
    ExportFilter filter;
    std::vector<std::string> want;  // hosts, in input order
  };
  // Starts from a default filter and lets the given function change it, so a case tests one
  // condition with the others switched off.
  auto f = [](auto set) {
    ExportFilter filter;
    set(filter);
    return filter;
  };
  const Case cases[] = {
      {"empty filter keeps all",
       ExportFilter{},
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}},
      {"only working",
       f([](ExportFilter& x) { x.OnlyWorking = true; }),
       {"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}},
      // A dead result has no protocol of its own; the record's counts, in any letter case.
      {"protocol",
       f([](ExportFilter& x) { x.Protocol = "HTTP"; }),
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}},
      {"protocol socks5", f([](ExportFilter& x) { x.Protocol = "socks5"; }), {}},
      {"country folded", f([](ExportFilter& x) { x.Country = "De"; }), {"192.0.2.2", "192.0.2.3"}},
      {"anonymity folded", f([](ExportFilter& x) { x.Anonymity = "ELITE"; }), {"192.0.2.2"}},
      // Latency 0 (dead) passes any maximum.
      {"max latency keeps dead",
       f([](ExportFilter& x) { x.MaxLatency = 500; }),
       {"192.0.2.1", "192.0.2.2", "192.0.2.4", "192.0.2.5"}},
      {"hosting", f([](ExportFilter& x) { x.Hosting = "hosting"; }), {"192.0.2.2"}},
      {"clean only",
       f([](ExportFilter& x) { x.CleanOnly = true; }),
       {"192.0.2.1", "192.0.2.2", "192.0.2.4", "192.0.2.5"}},
      // Score 0 (none) and 50 pass a maximum of 50; 51 does not.
      {"max fraud",
       f([](ExportFilter& x) { x.MaxFraud = 50; }),
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.5"}},
  };
  // Hosts are collected in input order, so the comparison catches a wrong order as well as a wrong
  // choice.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : all)
      if (c.filter.match(r)) got.push_back(r.Proxy.Host);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ExportFilterTest, ReadsThePageForm) {
  ExportFilter f;
  ASSERT_TRUE(exportFilterFromJson(Json::parse(R"({"onlyWorking":true,"protocol":"socks5","country":"NL",
      "anonymity":"elite","maxLatency":800,"hosting":"residential","cleanOnly":true,"maxFraud":40})"),
                                   f));
  EXPECT_TRUE(f.OnlyWorking);
  EXPECT_EQ(f.Protocol, "socks5");
  EXPECT_EQ(f.Country, "NL");
  EXPECT_EQ(f.Anonymity, "elite");
  EXPECT_EQ(f.MaxLatency, 800);
  EXPECT_EQ(f.Hosting, "residential");
  EXPECT_TRUE(f.CleanOnly);
  EXPECT_EQ(f.MaxFraud, 40);
  // A null document is accepted and puts the filter back to its defaults: OnlyWorking was true
  // from the form above and is now false.
  EXPECT_TRUE(exportFilterFromJson(Json(), f));
  EXPECT_FALSE(f.OnlyWorking);
  // A wrong type in one field fails the whole form, as does a document that is not an object.
  EXPECT_FALSE(exportFilterFromJson(Json::parse(R"({"maxLatency":"fast"})"), f));
  EXPECT_FALSE(exportFilterFromJson(Json::array(), f));
}

TEST(FormatsTest, AddressLines) {
  prober::Result v6 = alive("2001:db8::5", 3128, 10);
  prober::Result plain = alive("192.0.2.7", 80, 10);
  prober::Result withAuth = alive("192.0.2.8", 1080, 10);
  withAuth.Proxy.User = "u";
  // The colon is written out as it stands, so a line with credentials can hold more colons than
  // separators.
  withAuth.Proxy.Pass = "p:w";
  const std::vector<prober::Result> list = {v6, plain, withAuth};
  // The IPv6 host gets brackets here, since its own colons would otherwise run into the port.
  // Credentials are left out even where the record has them.
  EXPECT_EQ(formatResultsT(list, "ip_port", ""), "[2001:db8::5]:3128\n192.0.2.7:80\n192.0.2.8:1080\n");
  // Without credentials both separators are still written, which gives the trailing "::".
  EXPECT_EQ(formatResultsT(list, "ip_port_auth", ""),
            "[2001:db8::5]:3128::\n192.0.2.7:80::\n192.0.2.8:1080:u:p:w\n");
  EXPECT_EQ(formatResultsT(list, "no such format", ""), formatResultsT(list, "ip_port", ""));
  // Format names are matched with their letter case, so this spelling counts as unknown and falls
  // back to ip_port.
  EXPECT_EQ(formatResultsT(list, "IP_PORT_AUTH", ""), formatResultsT(list, "ip_port", ""));
  // The default template writes the host as stored, without brackets.
  EXPECT_EQ(formatResultsT({v6}, "template", " \t"), "2001:db8::5:3128\n");
  EXPECT_EQ(formatResultsT({v6}, "template", ""), "2001:db8::5:3128\n");
}

TEST(FormatsTest, CsvFieldsAndColumns) {
  // Quotes are added when the text holds a comma, a quote, a line feed or a carriage return, and
  // inner quotes are doubled. Plain text stays bare.
  EXPECT_EQ(csvField("plain"), "plain");
  EXPECT_EQ(csvField("Acme, Inc."), "\"Acme, Inc.\"");
  EXPECT_EQ(csvField("The \"Big\" City"), "\"The \"\"Big\"\" City\"");
  EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(csvField("cr\r"), "\"cr\r\"");

  prober::Result full = alive("192.0.2.9", 8080, 250, "US", "elite");
  full.ASN = "AS64500";
  full.Org = "Acme, Inc.";
  full.City = "Say \"Hi\"";
  full.Region = "CA";
  full.Enrich.Hosting = "hosting";
  full.Enrich.Blacklisted = true;
  full.Fraud.Score = 73;
  full.Fraud.Risk = "high";
  prober::Result dead = result("192.0.2.10", 1080, "socks5");
  dead.LatencyMs = 999;  // a dead result shows no latency, whatever it carries
  // The dead row shows how missing values are written: latency as 0, the two flags as false, and
  // the fraud score as an empty field instead of 0.
  EXPECT_EQ(formatResultsT({full, dead}, "csv", ""), std::string(kCsvHeader) +
                                                         "192.0.2.9,8080,http,US,250,elite,true,hosting,true,"
                                                         "AS64500,\"Acme, Inc.\",\"Say \"\"Hi\"\"\",CA,73,"
                                                         "high\n"
                                                         "192.0.2.10,1080,socks5,,0,,false,,false,,,,,,\n");
}

// Reads CSV as a spreadsheet would (RFC 4180): rows of fields, quoted fields may hold commas, doubled
// quotes and line breaks.
std::vector<std::vector<std::string>> readCsv(std::string_view text) {
  // Starting with one row of one empty field means that rows.back().back() exists from the first
  // character on.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Taken anew for each character, because adding a field or a row can move the strings and
    // leave an older reference dangling.
    std::string& field = rows.back().back();
    if (quoted) {
      // The doubled quote has to be tested before the single one, or the first of the pair would
      // close the field. The bounds check covers a quote that ends the text.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      rows.emplace_back(1);
    } else {
      field += c;
    }
  }
  // A final line feed has already opened a new row with one empty field. Dropping it keeps the row
  // count equal to the lines written, and empty text gives no rows.
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();  // after the last line feed
  return rows;
}

TEST(FormatsTest, CsvQuotesEveryTextField) {
  // Region comes from a database and risk from a remote service; stored records can carry anything.
  prober::Result r = alive("192.0.2.9", 8080, 250, "U,S", "eli\"te");
  r.Proxy.Host = "192.0.2.9,evil";
  r.Protocol = "ht\ntp";
  r.ASN = "AS1,2";
  r.Org = "Org";
  r.City = "City";
  r.Region = "North, \"West\"";
  r.Enrich.Hosting = "data\r\ncenter";
  r.Fraud.Score = 5;
  r.Fraud.Risk = "high\n192.0.2.66,1,http";
  // The same record is written twice, so a field that broke out of its quotes would also shift or
  // split the row after it.
  const auto rows = readCsv(formatResultsT({r, r}, "csv", ""));
  // The header and two records; an unquoted line break in any field would raise the count.
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> want = {
        "192.0.2.9,evil",         "8080",  "ht\ntp", "U,S", "250",  "eli\"te",         "true",
        "data\r\ncenter",         "false", "AS1,2",  "Org", "City", "North, \"West\"", "5",
        "high\n192.0.2.66,1,http"};
    EXPECT_EQ(rows[i], want);
  }
}

TEST(FormatsTest, JsonIsIndentedEscapedAndKeepsCredentials) {
  prober::Result r = alive("192.0.2.11", 80, 5);
  r.Org = "<A&B>";
  r.Proxy.User = "user";
  r.Proxy.Pass = "pw";
  // The targets are given with b before a, and the output is expected to have a first, so the
  // order of insertion does not carry over.
  r.Targets = {{"https://b.example/", "pass"}, {"https://a.example/", "fail"}};
  const std::string out = formatResultsT({r}, "json", "");
  EXPECT_EQ(out.substr(0, 4), "[\n  ");
  // Unlike the line formats, the JSON ends at the bracket without a line feed.
  EXPECT_EQ(out.back(), ']');
  EXPECT_NE(out.find("\"org\": \"\\u003cA\\u0026B\\u003e\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"pass\": \"pw\""), std::string::npos);
  EXPECT_LT(out.find("https://a.example/"), out.find("https://b.example/"));
  EXPECT_EQ(Json::parse(out).size(), 1u);
}

TEST(FormatsTest, GroupedListsSortAndSeparateGroups) {
  prober::Result de = alive("192.0.2.1", 80, 5, "de");
  prober::Result none = alive("192.0.2.2", 81, 5);
  prober::Result us = alive("192.0.2.3", 82, 5, "US");
  prober::Result de2 = alive("192.0.2.4", 83, 5, "DE");
  // The grouped lists write addresses without credentials, so this name must not appear in the
  // output.
  de2.Proxy.User = "secret-user";
  // "de" and "DE" fall into one group under the upper-case name. The group for a missing country
  // comes first because "?" sorts before the letters, and a blank line stands between groups but
  // not after the last.
  EXPECT_EQ(formatResultsT({de, none, us, de2}, "group_country", ""),
            "# ?? (1)\n192.0.2.2:81\n\n# DE (2)\n192.0.2.1:80\n192.0.2.4:83\n\n# US (1)\n192.0.2.3:82\n");

  prober::Result socks = alive("192.0.2.5", 1080, 5);
  // The record still says http, so landing in the socks5 group shows that the tested protocol
  // takes precedence.
  socks.Protocol = "socks5";
  // With neither a tested nor a recorded protocol the result goes under "unknown".
  prober::Result bare = result("192.0.2.6", 8080, "");
  prober::Result listed = result("192.0.2.7", 3128, "https");
  EXPECT_EQ(formatResultsT({socks, bare, listed}, "group_proto", ""),
            "# https (1)\n192.0.2.7:3128\n\n# socks5 (1)\n192.0.2.5:1080\n\n# unknown (1)\n192.0.2.6:8080\n");
  EXPECT_EQ(formatResultsT({de}, "group_proto", ""), "# http (1)\n192.0.2.1:80\n");
}

TEST(FormatsTest, TemplatePlaceholdersInOnePass) {
  prober::Result r = alive("192.0.2.12", 8080, 321, "FR", "anonymous");
  r.Proxy.User = "bob";
  r.Proxy.Pass = "{port}";
  r.ASN = "AS64501";
  r.Org = "Org";
  r.City = "Paris";
  r.Region = "IDF";
  r.Fraud.Score = 12;
  r.Fraud.Risk = "low";
  struct Case {
    const char* tmpl;
    const char* want;
  };
  // Names match with their letter case, and whatever is not a known placeholder is copied as it
  // stands. In "{{ip}}" the outer braces are plain text around {ip}, and an unclosed "{ip" stays
  // unchanged.
  const Case cases[] = {
      {"{ip}|{host}|{port}|{proto}|{protocol}", "192.0.2.12|192.0.2.12|8080|http|http"},
      {"{country} {latency} {latency_ms} {anon} {anonymity}", "FR 321 321 anonymous anonymous"},
      {"{user}:{pass}", "bob:{port}"},  // a value is never searched for placeholders again
      {"{asn} {org} {city} {region} {fraud} {fraud_risk}", "AS64501 Org Paris IDF 12 low"},
      {"{IP} {unknown} {{ip}} {ip", "{IP} {unknown} {192.0.2.12} {ip"},
      {"", ""},
  };
  // An empty template gives empty text here; the fallback to host and port belongs to
  // formatResultsT.
  for (const auto& c : cases)
    EXPECT_EQ(proxyTemplate(c.tmpl, r), c.want) << c.tmpl;

  prober::Result dead = result("192.0.2.13", 80);
  dead.LatencyMs = 40;
  // A dead result prints latency 0 although it carries 40, no fraud score at all, and the protocol
  // from its record.
  EXPECT_EQ(proxyTemplate("{latency}/{fraud}/{proto}", dead), "0//http");
  // A missing user leaves an empty string, so the space before it remains at the end of the line.
  EXPECT_EQ(formatResultsT({r, dead}, "template", "{ip} {user}"), "192.0.2.12 bob\n192.0.2.13 \n");
}

}  // namespace
}  // namespace qrl::exporting

// The text forms in which tested proxies leave the application: plain address lists, CSV, JSON,
// grouped lists and a user template. Export, copy and automated delivery all render through here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "prober/result.h"

namespace qrl::exporting {

inline constexpr const char* kCsvHeader =
    "host,port,protocol,country,latency_ms,anonymity,alive,hosting,blacklisted,asn,org,city,region,"
    "fraud_score,fraud_risk\n";
inline constexpr const char* kDefaultTemplate = "{ip}:{port}";

// Renders the results in `format`; an unknown format name renders like "ip_port". `tmpl` is used by the
// "template" format only.
std::string formatResultsT(const std::vector<prober::Result>& results, std::string_view format,
                           std::string_view tmpl);

// One proxy line without its line feed: the address, and for "ip_port_auth" ":user:password".
std::string proxyLine(std::string_view format, const prober::Result& result);

// Quoted (with inner quotes doubled) when the text holds a comma, a quote or a line break.
std::string csvField(std::string_view text);

// The template with every known placeholder replaced in one left-to-right pass; replaced values are
// not searched again.
std::string proxyTemplate(std::string_view tmpl, const prober::Result& result);

// Appends the results grouped under "# key (count)" headings, keys in byte order, one address per line.
void writeGrouped(std::string& out, const std::vector<prober::Result>& results,
                  const std::function<std::string(const prober::Result&)>& key);

}  // namespace qrl::exporting

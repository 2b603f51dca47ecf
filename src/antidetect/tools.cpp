#include "antidetect/tools.h"

#include "base/strings.h"

namespace qrl::antidetect {

std::string normalizeTool(std::string_view tool) {
  return toLowerAscii(trimSpace(tool));
}

std::string displayName(std::string_view tool) {
  if (tool == kAdsPower) return "AdsPower";
  if (tool == kDolphin) return "Dolphin Anty";
  if (tool == kGoLogin) return "GoLogin";
  return std::string(tool);
}

std::string importScheme(std::string_view protocol) {
  const std::string p = toLowerAscii(protocol);
  if (p == "https" || p == "socks5") return p;
  return "http";
}

std::string importLine(std::string_view tool, const scrape::Proxy& proxy) {
  const std::string scheme = importScheme(proxy.Protocol);
  if (tool == kDolphin) return scheme + "://" + proxy.Addr();
  return proxy.Addr() + ":" + scheme;
}

std::string importText(std::string_view tool, const std::vector<scrape::Proxy>& proxies) {
  std::string text;
  for (const scrape::Proxy& p : proxies) {
    text += importLine(tool, p);
    text += '\n';
  }
  return text;
}

std::string adsPowerProxyType(std::string_view protocol) {
  return importScheme(protocol);
}

Json profileCreateBody(const scrape::Proxy& proxy) {
  Json config = Json::object();
  config["proxy_soft"] = "other";
  config["proxy_type"] = adsPowerProxyType(proxy.Protocol);
  config["proxy_host"] = proxy.Host;
  config["proxy_port"] = std::to_string(proxy.Port);
  Json body = Json::object();
  body["name"] = "Quorrel " + proxy.Addr();
  body["group_id"] = "0";
  body["user_proxy_config"] = std::move(config);
  return body;
}

}  // namespace qrl::antidetect

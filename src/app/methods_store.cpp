// The check history and the known-proxy pool, and their bound methods.
#include "app/app.h"
#include "config/storage.h"

namespace qrl::app {

store::HistoryStore& App::hist() {
  const std::lock_guard<std::mutex> lock(mu_);
  if (!history_) history_ = std::make_shared<store::HistoryStore>(config::configDir() / "history.json");
  return *history_;
}

store::ProxyPool& App::pool() {
  const std::lock_guard<std::mutex> lock(mu_);
  if (!proxydb_) proxydb_ = std::make_shared<store::ProxyPool>(config::configDir() / "proxies.json");
  return *proxydb_;
}

void App::registerStoreMethods() {
  registerMethod("GetHistory", [this](const Json&) -> Expected<Json> {
    Json out = Json::object();
    for (const auto& [key, entry] : hist().snapshot())
      out[key] = store::toJson(entry);
    return out;
  });
  registerMethod("KnownPool", [this](const Json&) -> Expected<Json> {
    Json out = Json::array();
    for (const auto& r : pool().results())
      out.push_back(prober::toJson(r));
    return out;
  });
}

}  // namespace qrl::app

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
    // Up to 20,000 entries (more from a file written elsewhere): members are appended in the
    // snapshot's key order, never looked up one by one.
    const auto snapshot = hist().snapshot();
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(snapshot.size());
    for (const auto& [key, entry] : snapshot)
      members.emplace_back(key, store::toJson(entry));
    return jsonObjectOfUniqueMembers(std::move(members));
  });
  registerMethod("KnownPool", [this](const Json&) -> Expected<Json> {
    Json out = Json::array();
    for (const auto& r : pool().results())
      out.push_back(prober::toJson(r));
    return out;
  });
}

}  // namespace qrl::app

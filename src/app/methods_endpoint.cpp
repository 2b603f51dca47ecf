// Bound methods of the local rotating endpoint: thin adapters over its controller.
#include "app/app.h"
#include "endpoint/controller.h"
#include "endpoint/settings.h"

namespace qrl::app {

void App::registerEndpointMethods() {
  registerMethod("GetEndpoint", [this](const Json&) -> Expected<Json> { return endpoint_->status(); });

  registerMethod("SaveEndpoint", [this](const Json& args) -> Expected<Json> {
    endpoint::EndpointSettings requested;
    const Json arg = args.empty() ? Json() : args[0];
    if (!endpoint::settingsFromJson(arg, requested)) return Error("SaveEndpoint: invalid settings argument");
    return endpoint_->save(requested);
  });

  registerMethod("StartEndpoint", [this](const Json&) -> Expected<Json> {
    auto addr = endpoint_->start();
    if (!addr) return addr.error();
    return Json(*addr);
  });

  registerMethod("StopEndpoint", [this](const Json&) -> Expected<Json> {
    endpoint_->stop();
    return Json();
  });
}

std::vector<scrape::Proxy> App::workingPoolForEndpoint(std::size_t limit) const {
  return endpoint_->pool()->toVector(limit);
}

}  // namespace qrl::app

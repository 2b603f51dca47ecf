// Bound methods of the antidetect hand-off: thin adapters over its controller.
#include "antidetect/controller.h"
#include "app/app.h"
#include "app/method_args.h"

namespace qrl::app {

void App::registerAntidetectMethods() {
  registerMethod("AntidetectDetect", [this](const Json&) -> Expected<Json> {
    Json list = Json::array();
    for (const auto& status : antidetect_->detect())
      list.push_back(antidetect::toJson(status));
    return list;
  });
  registerMethod("AntidetectPush", [this](const Json& args) -> Expected<Json> {
    auto tool = textArg(args, 0, "AntidetectPush");
    if (!tool) return tool.error();
    return antidetect::toJson(antidetect_->push(*tool));
  });
  registerMethod("AntidetectCopy", [this](const Json& args) -> Expected<Json> {
    auto tool = textArg(args, 0, "AntidetectCopy");
    if (!tool) return tool.error();
    return antidetect::toJson(antidetect_->copy(*tool));
  });
  registerMethod("AntidetectImportText", [this](const Json& args) -> Expected<Json> {
    auto tool = textArg(args, 0, "AntidetectImportText");
    if (!tool) return tool.error();
    return Json(antidetect_->importText(*tool));
  });
}

void App::makeAntidetect(antidetect::LocalServices local) {
  antidetect::AntidetectServices services;
  services.workingPool = [this](std::size_t limit) { return workingPoolForEndpoint(limit); };
  services.setClipboard = [this](const std::string& text) { ctxSnapshot().shell->setClipboardText(text); };
  services.emit = [this](const std::string& name, const Json& payload) { emit(name, payload); };
  services.context = [this] { return ctxSnapshot().ctx; };
  services.local = std::move(local);
  antidetect_ = std::make_unique<antidetect::AntidetectController>(std::move(services));
}

}  // namespace qrl::app

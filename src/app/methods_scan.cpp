// Bound methods that start, pause, resume and stop scans.
#include "app/app.h"
#include "app/method_args.h"
#include "base/format.h"

namespace qrl::app {
namespace {

Expected<scan::ScanConfig> configArg(const Json& args, std::size_t i, const char* method) {
  scan::ScanConfig config;
  const Json value = i < args.size() ? args[i] : Json();
  if (!scan::scanConfigFromJson(value, config)) return errorf("%s: invalid scan configuration", {method});
  return config;
}

}  // namespace

void App::registerScanMethods() {
  registerMethod("StartScan", [this](const Json& args) -> Expected<Json> {
    auto config = configArg(args, 0, "StartScan");
    if (!config) return config.error();
    startScan(std::move(*config));
    return Json();
  });
  registerMethod("TestList", [this](const Json& args) -> Expected<Json> {
    auto text = textArg(args, 0, "TestList");
    if (!text) return text.error();
    auto config = configArg(args, 1, "TestList");
    if (!config) return config.error();
    testList(*text, std::move(*config));
    return Json();
  });
  registerMethod("Stop", [this](const Json&) -> Expected<Json> {
    scans_.stop();
    return Json();
  });
  registerMethod("Pause", [this](const Json&) -> Expected<Json> {
    scans_.pause();
    return Json();
  });
  registerMethod("Resume", [this](const Json&) -> Expected<Json> {
    scans_.resume();
    return Json();
  });
}

}  // namespace qrl::app

// Methods compiled into test builds only (QRL_TEST_HOOKS), so black-box tests can drive the event
// path end to end. Release builds leave this file out.
#include <fstream>

#include "app/app.h"

namespace qrl::app {

void App::registerTestMethods() {
  // DebugEmit(name, payload): emits one event and returns nothing.
  registerMethod("DebugEmit", [this](const Json& args) -> Expected<Json> {
    if (args.empty() || !args[0].is_string()) return Error("DebugEmit: event name required");
    emit(args[0].get<std::string>(), args.size() > 1 ? args[1] : Json());
    return Json();
  });
  // DebugCopy(text): puts the text on the shell's clipboard.
  registerMethod("DebugCopy", [this](const Json& args) -> Expected<Json> {
    if (args.empty() || !args[0].is_string()) return Error("DebugCopy: text required");
    ctxSnapshot().shell->setClipboardText(args[0].get<std::string>());
    return Json();
  });
  // DebugSave(name, text): asks the shell where to save, writes the text there, returns the path.
  registerMethod("DebugSave", [this](const Json& args) -> Expected<Json> {
    if (args.size() < 2 || !args[0].is_string() || !args[1].is_string())
      return Error("DebugSave: name and text");
    const auto path = ctxSnapshot().shell->saveFileDialog("Save", args[0].get<std::string>());
    if (!path) return Json("");
    std::ofstream out(*path, std::ios::binary);
    out << args[1].get<std::string>();
    if (!out) return Error("DebugSave: write failed");
    return Json(*path);
  });
  // DebugAutomationMinute(ms): the length of the scheduler's minute, so a test sees real ticks.
  registerMethod("DebugAutomationMinute", [this](const Json& args) -> Expected<Json> {
    if (args.empty() || !args[0].is_number_integer())
      return Error("DebugAutomationMinute: milliseconds required");
    automation_->setMinute(std::chrono::milliseconds(args[0].get<std::int64_t>()));
    return Json();
  });
  // DebugFail(text): fails with exactly the given text.
  registerMethod("DebugFail", [](const Json& args) -> Expected<Json> {
    return Error(args.empty() || !args[0].is_string() ? std::string() : args[0].get<std::string>());
  });
}

}  // namespace qrl::app

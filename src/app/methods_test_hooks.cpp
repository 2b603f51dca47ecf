// Methods compiled into test builds only, so black-box tests can drive the event path end to end.
#include "app/app.h"

namespace qrl::app {

void App::registerTestMethods() {
#ifdef QRL_TEST_HOOKS
  // DebugEmit(name, payload): emits one event and returns nothing.
  registerMethod("DebugEmit", [this](const Json& args) -> Expected<Json> {
    if (args.empty() || !args[0].is_string()) return Error("DebugEmit: event name required");
    emit(args[0].get<std::string>(), args.size() > 1 ? args[1] : Json());
    return Json();
  });
  // DebugFail(text): fails with exactly the given text.
  registerMethod("DebugFail", [](const Json& args) -> Expected<Json> {
    return Error(args.empty() || !args[0].is_string() ? std::string() : args[0].get<std::string>());
  });
#endif
}

}  // namespace qrl::app

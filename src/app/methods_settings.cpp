// Bound methods of the settings form and the application version.
#include "app/app.h"
#include "base/format.h"
#include "config/settings.h"

namespace qrl::app {

void App::registerSettingsMethods() {
  registerMethod("AppVersion", [](const Json&) -> Expected<Json> { return Json(kAppVersion); });

  registerMethod("GetSettings",
                 [](const Json&) -> Expected<Json> { return config::settingsToJson(config::GetSettings()); });

  registerMethod("SaveSettings", [this](const Json& args) -> Expected<Json> {
    config::AppSettings requested;
    const Json arg = args.empty() ? Json() : args[0];
    if (!config::settingsFromJson(arg, requested)) return Error("SaveSettings: invalid settings argument");
    const config::SaveSettingsResult r = config::SaveSettings(requested);
    if (r.error) return *r.error;
    // The next use of the catalogue loads it from the new address.
    if (r.artifactURLChanged) clearArtifact();
    return config::settingsToJson(r.settings);
  });
}

}  // namespace qrl::app

// Bound methods of the source table.
#include "app/app.h"
#include "app/method_args.h"
#include "app/sources.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "net/public_address.h"

namespace qrl::app {
void App::registerSourceMethods() {
  registerMethod("Seed", [this](const Json&) -> Expected<Json> {
    auto loaded = loadArtifact(false, ctxSnapshot().ctx);
    if (!loaded) return seedInfo(nullptr, sourcesView(), loaded.error().message());
    const catalog::Artifact* artifact = loaded->artifact.get();
    Json info = seedInfo(artifact, sourceRows(artifact, loadSourcesConfig()), "");
    noteKeptCopy(info, *loaded);
    return info;
  });

  registerMethod("RefreshSources", [this](const Json&) -> Expected<Json> {
    auto loaded = loadArtifact(false, ctxSnapshot().ctx);
    if (!loaded) return loaded.error();
    return sourcesView();
  });

  registerMethod("AddSource", [this](const Json& args) -> Expected<Json> {
    auto url = textArg(args, 0, "AddSource");
    if (!url) return url.error();
    auto hint = textArg(args, 1, "AddSource");
    if (!hint) return hint.error();
    std::string target(trimSpace(*url));
    if (target.empty()) return Error("empty url");
    if (!target.starts_with("http://") && !target.starts_with("https://")) target = "https://" + target;
    if (Status rule = net::validatePublicURL(target, resolver_); !rule) return rule.error();
    Status saved;
    {
      const std::lock_guard<std::mutex> lock(sourcesFileMu_);
      SourcesConfig config = loadSourcesConfig();
      const auto nanos = wallNow().time_since_epoch().count();
      config.Custom.push_back({"c" + std::to_string(nanos), target, *hint, true});
      saved = saveSourcesConfig(config);
    }
    if (!saved) return saved.error();
    return sourcesView();
  });

  registerMethod("RemoveSource", [this](const Json& args) -> Expected<Json> {
    auto id = textArg(args, 0, "RemoveSource");
    if (!id) return id.error();
    {
      const std::lock_guard<std::mutex> lock(sourcesFileMu_);
      SourcesConfig config = loadSourcesConfig();
      std::erase_if(config.Custom, [&](const CustomSource& s) { return s.ID == *id; });
      (void)saveSourcesConfig(config);  // on failure the file keeps the previous state, which the rows show
    }
    return sourcesView();
  });

  registerMethod("SetSourceEnabled", [this](const Json& args) -> Expected<Json> {
    auto id = textArg(args, 0, "SetSourceEnabled");
    if (!id) return id.error();
    if (args.size() < 2 || !args[1].is_boolean())
      return Error("SetSourceEnabled: argument 2 must be a boolean");
    const bool enabled = args[1].get<bool>();
    {
      const std::lock_guard<std::mutex> lock(sourcesFileMu_);
      SourcesConfig config = loadSourcesConfig();
      if (!id->empty() && (*id)[0] == 'c') {
        for (CustomSource& s : config.Custom) {
          if (s.ID == *id) s.Enabled = enabled;
        }
      } else if (const auto n = parseInt(*id)) {
        if (enabled) {
          std::erase(config.Disabled, *n);
        } else if (!config.isDisabled(*n)) {
          config.Disabled.push_back(*n);
        }
      }
      (void)saveSourcesConfig(config);
    }
    return sourcesView();
  });
}

}  // namespace qrl::app

#include "app/app.h"

#include <exception>

#include "app/sources.h"
#include "base/format.h"
#include "base/strings.h"
#include "catalog/load.h"
#include "config/settings.h"

namespace qrl::app {

App::App() : App(AppOptions{}) {}

App::App(AppOptions options)
    : loadCatalogue_(std::move(options.loadCatalogue)),
      resolver_(std::move(options.resolver)),
      tuneTester_(std::move(options.tuneTester)),
      geoDownload_(std::move(options.geoDownload)),
      scans_(scanServices()) {
  if (!resolver_) resolver_ = net::systemResolver();
  update::ReporterOptions reporting = std::move(options.firstScanReport);
  if (!reporting.resolver) reporting.resolver = resolver_;
  reporter_ = std::make_unique<update::FirstScanReporter>(std::move(reporting));
  if (!loadCatalogue_) {
    loadCatalogue_ = [](const ContextPtr& ctx) { return catalog::Load(artifactURL(), ctx); };
  }
  registerSettingsMethods();
  registerSourceMethods();
  registerGeoMethods();
  registerStoreMethods();
#ifdef QRL_TEST_HOOKS
  registerTestMethods();
#endif
  registerScanMethods();
  endpoint_ = std::make_unique<endpoint::EndpointController>(
      [this](const std::string& name, const Json& payload) { emit(name, payload); });
  // The endpoint's pool follows the current results, change by change, in the order they were made.
  scans_.observeResults([this](const scan::ResultsChange& change) {
    if (change.kind == scan::ResultsChange::Kind::kReset) {
      endpoint_->resetPool();
    } else if (change.appended != nullptr) {
      endpoint_->appendToPool(*change.appended);
    }
  });
  registerExportMethods();
  registerEndpointMethods();
  makeAntidetect(std::move(options.antidetect));
  registerAntidetectMethods();
  registerUpdateMethods();
  automation_ = std::make_unique<automation::AutomationController>(automationServices());
  registerAutomationMethods();
}

std::string artifactURL() {
  const std::string configured(trimSpace(config::loadSettings().ArtifactURL));
  return configured.empty() ? catalog::kDefaultArtifactURL : configured;
}

Expected<CatalogueInUse> App::loadArtifact(bool force, const ContextPtr& ctx) {
  if (!force) {
    const std::lock_guard<std::mutex> lock(mu_);
    // The kept copy stands in only until the service answers again, so it is not reused without asking.
    if (art_.artifact && !art_.kept) return art_;
  }
  auto loaded = loadCatalogue_(ctx);
  if (!loaded) {
    // A load the user cancelled is no outage: the scan ends as it would have.
    if (ctx->done()) return loaded.error();
    auto kept = readKeptCatalogue();
    if (!kept) return loaded.error();
    CatalogueInUse standIn{std::make_shared<const catalog::Artifact>(std::move(kept->artifact)), true,
                           loaded.error().message(), std::move(kept->keptAt)};
    const std::lock_guard<std::mutex> lock(mu_);
    art_ = standIn;
    return standIn;
  }
  CatalogueInUse fresh{std::make_shared<const catalog::Artifact>(std::move(*loaded)), false, "", ""};
  // A copy that cannot be written leaves the older one; the catalogue in hand is used either way.
  (void)keepCatalogue(*fresh.artifact);
  const std::lock_guard<std::mutex> lock(mu_);
  art_ = fresh;
  return fresh;
}

std::shared_ptr<const catalog::Artifact> App::cachedArtifact() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return art_.artifact;
}

void App::clearArtifact() {
  const std::lock_guard<std::mutex> lock(mu_);
  art_ = {};
}

Json App::sourcesView() const {
  const auto artifact = cachedArtifact();
  return sourceRows(artifact.get(), loadSourcesConfig());
}

void App::startup(ShellContext ctx) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    ctx_ = std::move(ctx);
    started_ = true;
  }
  // The saved automation settings take effect once the window exists.
  automation_->start();
}

ShellContext App::ctxSnapshot() const {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (started_) return ctx_;
  }
  return {std::make_shared<DetachedShell>(), Context::background()};
}

void App::emit(const std::string& name, const Json& payload) const {
  std::shared_ptr<Shell> shell;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    shell = ctx_.shell;
  }
  if (shell) shell->emitEvent(name, payload);
}

void App::registerMethod(std::string name, Method method) {
  methods_.emplace(std::move(name), std::move(method));
}

std::vector<std::string> App::methodNames() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, method] : methods_)
    names.push_back(name);
  return names;
}

Expected<Json> App::call(std::string_view method, const Json& args) const {
  const auto it = methods_.find(method);
  if (it == methods_.end()) return errorf("unknown method %q", {method});
  const Json list = args.is_array() ? args : Json::array();
  // No exception may cross into the shell: whatever escapes a method fails that call alone.
  try {
    return it->second(list);
  } catch (const std::exception& e) {
    return errorf("%s: internal error: %s", {method, e.what()});
  } catch (...) {
    return errorf("%s: internal error", {method});
  }
}

}  // namespace qrl::app

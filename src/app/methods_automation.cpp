// Bound methods of automation, and the wiring of its controller to the scans, the stores and the page.
#include "app/app.h"
#include "app/scan_scrape.h"
#include "app/sources.h"
#include "automation/controller.h"
#include "automation/settings.h"
#include "config/settings.h"

namespace qrl::app {

automation::AutomationServices App::automationServices() {
  automation::RefreshServices refresh;
  refresh.emit = [this](const std::string& name, const Json& payload) { emit(name, payload); };
  refresh.loadSettings = [] { return config::loadSettings(); };
  refresh.resolver = resolver_;
  refresh.openGeo = [this] { return openGeo(); };
  refresh.history = [this]() -> store::HistoryStore& { return hist(); };
  refresh.pool = [this]() -> store::ProxyPool& { return pool(); };
  refresh.tuneTester = tuneTester_;
  refresh.scanActive = [this] { return scans_.busy(); };
  refresh.scanGeneration = [this] { return scans_.generation(); };
  refresh.currentResults = [this] { return scans_.results(); };
  refresh.publish = [this](std::uint64_t generation, const std::vector<prober::Result>& working) {
    return scans_.replaceResults(generation, working);
  };
  refresh.gather = [this](const ContextPtr& token,
                          std::int64_t limit) -> Expected<std::vector<scrape::Proxy>> {
    auto loaded = loadArtifact(true, token);
    if (!loaded) return loaded.error();
    return scrapeProxiesStats(token, *loaded->artifact, loadSourcesConfig(), limit).proxies;
  };

  automation::AutomationServices services;
  services.emit = refresh.emit;
  services.parentContext = [this] { return ctxSnapshot().ctx; };
  services.recheck = [refresh](const ContextPtr& token) {
    return automation::recheckWorkingPool(token, refresh);
  };
  services.freshScrape = [refresh](const ContextPtr& token) {
    return automation::freshScrapeWorkingPool(token, refresh);
  };
  services.scanBusy = [this] { return scans_.busy(); };
  services.ftp.resolver = resolver_;
  services.webhook.resolver = resolver_;
  return services;
}

void App::registerAutomationMethods() {
  registerMethod("GetAutomation",
                 [this](const Json&) -> Expected<Json> { return automation_->settingsJson(); });

  registerMethod("SaveAutomation", [this](const Json& args) -> Expected<Json> {
    automation::AutomationSettings requested;
    const Json arg = args.empty() ? Json() : args[0];
    if (!automation::settingsFromJson(arg, requested))
      return Error("SaveAutomation: invalid settings argument");
    return automation_->save(requested);
  });

  registerMethod("StartAutomation", [this](const Json&) -> Expected<Json> {
    automation_->apply(automation::loadAutomation());
    return Json();
  });

  registerMethod("RunAutomationNow", [this](const Json&) -> Expected<Json> {
    automation_->runNow();
    return Json();
  });
}

}  // namespace qrl::app

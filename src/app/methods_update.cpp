// Bound methods of the update check and the device id, and the hand-over of finished scans to the
// first-scan report.
#include "app/app.h"
#include "catalog/load.h"
#include "config/settings.h"

namespace qrl::app {

update::CheckUpdateResult App::checkForUpdate() {
  // The settings file is read on every check, so an address written there applies at once.
  const std::string url = update::manifestURL(config::loadSettings().UpdateURL);
  update::CheckUpdateResult result = update::checkForUpdate(ctxSnapshot().ctx, url);
  if (result.Err.empty()) emit("update:status", update::checkUpdateResultToJson(result));
  return result;
}

void App::reportFirstScan(const scan::ScanSummary& summary) {
  update::ScanFacts facts;
  if (summary.startedAt != WallTime{}) {
    facts.startedAt =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            summary.startedAt.time_since_epoch()));
  }
  facts.priorData = summary.hadHistory;
  facts.catalogueError = update::reportedCatalogueError(
      summary.catalogueError, config::loadSettings().ArtifactURL, catalog::kDefaultArtifactURL);
  facts.sources = summary.sourcesTried;
  facts.sourcesOk = summary.sourcesYielded;
  facts.scraped = summary.proxiesFound;
  facts.tested = summary.tested;
  facts.alive = summary.alive;
  facts.publicIP = summary.publicIPKnown;
  facts.stopped = summary.cancelled;
  reporter_->report(facts);
}

void App::registerUpdateMethods() {
  registerMethod("CheckForUpdate", [this](const Json&) -> Expected<Json> {
    return update::checkUpdateResultToJson(checkForUpdate());
  });

  registerMethod("ApplyUpdate", [this](const Json&) -> Expected<Json> {
    const update::CheckUpdateResult checked = checkForUpdate();
    const update::ApplyUpdateAnswer answer =
        update::applyUpdateAnswer(checked, update::manifestURL(config::loadSettings().UpdateURL));
    // The shell opens the page; the page itself never opens an address it was sent.
    if (!answer.url.empty()) ctxSnapshot().shell->openURL(answer.url);
    Json out = Json::object();
    out["ok"] = false;
    out["url"] = answer.url;
    out["message"] = answer.message;
    return out;
  });

  registerMethod("DeviceID", [](const Json&) -> Expected<Json> { return Json(update::deviceId()); });
}

}  // namespace qrl::app

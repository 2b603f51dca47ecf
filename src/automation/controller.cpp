#include "automation/controller.h"

#include <ctime>
#include <utility>

#include "export/formats.h"

namespace qrl::automation {
namespace {

Json phase(const char* name) {
  Json j = Json::object();
  j["phase"] = name;
  return j;
}

}  // namespace

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) return {};
  std::string text(buffer);
  // "+0100" becomes "+01:00"; no offset at all becomes "Z".
  const std::string offset = text.substr(text.size() - 5);
  text.resize(text.size() - 5);
  if (offset == "+0000" || offset == "-0000") return text + "Z";
  return text + offset.substr(0, 3) + ":" + offset.substr(3);
}

AutomationController::AutomationController(AutomationServices services) : services_(std::move(services)) {
  if (services_.clock == nullptr) services_.clock = &steadySchedulerClock();
}

AutomationController::~AutomationController() {
  (void)shutdown(Clock::duration::zero());
  // `tasks_` joins the cancelled tasks as the first member to go.
}

ContextPtr AutomationController::parent() const {
  ContextPtr ctx = services_.parentContext ? services_.parentContext() : nullptr;
  return ctx ? ctx : Context::background();
}

Json AutomationController::settingsJson() const {
  return toJson(loadAutomation());
}

Expected<Json> AutomationController::save(const AutomationSettings& requested) {
  const AutomationSettings normalized = withDefaults(requested);
  if (Status valid = checkSettings(normalized); !valid) return valid.error();
  if (Status written = saveAutomation(normalized); !written) return written.error();
  apply(normalized);
  // The password goes back to the page only through GetAutomation.
  Json saved = toJson(normalized);
  saved.erase("ftpPass");
  return saved;
}

void AutomationController::start() {
  apply(loadAutomation(), false);
}

void AutomationController::setMinute(Clock::duration minute) {
  const std::lock_guard<std::mutex> lock(mu_);
  minute_ = minute > Clock::duration::zero() ? minute : std::chrono::minutes(1);
}

void AutomationController::apply(const AutomationSettings& settings, bool announceStopped) {
  std::function<void()> previous;
  ContextPtr token;
  Clock::duration interval{};
  {
    const std::lock_guard<std::mutex> lock(mu_);
    previous = std::exchange(cancelScheduler_, nullptr);
    if (settings.Enabled && !shuttingDown_) {
      token = Context::withCancel(parent());
      cancelScheduler_ = [weak = std::weak_ptr<Context>(token)] {
        if (auto ctx = weak.lock()) ctx->cancel();
      };
      interval = timerInterval(settings.IntervalMin, minute_);
    }
  }
  // The old scheduler's cycle, if any, sees its token end and publishes nothing.
  if (previous) previous();
  if (!token) {
    if (!announceStopped) return;
    Json status = Json::object();
    status["running"] = false;
    services_.emit("auto:status", status);
    return;
  }
  Json status = Json::object();
  status["running"] = true;
  status["intervalMin"] = settings.IntervalMin;
  services_.emit("auto:status", status);
  const bool started = tasks_.spawn([this, token, interval] {
    runSchedule(token, interval, *services_.clock, [this, &token] { runCycle(token, loadAutomation()); });
  });
  if (!started) services_.emit("auto:warn", "could not start the automation scheduler");
}

void AutomationController::runNow() {
  ContextPtr token = Context::withCancel(parent());
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (shuttingDown_) return;
    std::erase_if(runNowTokens_, [](const std::weak_ptr<Context>& weak) { return weak.expired(); });
    runNowTokens_.push_back(token);
  }
  const bool started = tasks_.spawn([this, token] { runCycle(token, loadAutomation()); });
  if (!started) services_.emit("auto:warn", "could not start an automation cycle");
}

bool AutomationController::shutdown(Clock::duration timeout) {
  std::function<void()> scheduler;
  std::vector<std::weak_ptr<Context>> cycles;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
    scheduler = std::exchange(cancelScheduler_, nullptr);
    cycles = std::exchange(runNowTokens_, {});
  }
  if (scheduler) scheduler();
  for (const auto& weak : cycles) {
    if (auto ctx = weak.lock()) ctx->cancel();
  }
  return tasks_.waitIdle(Context::background(), timeout);
}

void AutomationController::runCycle(const ContextPtr& token, const AutomationSettings& settings) {
  bool refused = false;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    refused = cycleRunning_;
    cycleRunning_ = true;
  }
  if (refused) {
    services_.emit("auto:warn", "an automation cycle is already running; skipping");
    return;
  }
  {
    // Cleared however the cycle ends.
    struct ClearFlag {
      AutomationController& self;
      ~ClearFlag() {
        const std::lock_guard<std::mutex> lock(self.mu_);
        self.cycleRunning_ = false;
      }
    } clearFlag{*this};

    Json start = phase(settings.AutoScrape ? "scrape" : "recheck");
    start["at"] = localTimestamp();
    services_.emit("auto:cycle", start);
    const RefreshOutcome outcome =
        settings.AutoScrape ? services_.freshScrape(token) : services_.recheck(token);
    if (outcome.cancelled) {
      services_.emit("auto:warn", "automation cycle cancelled; nothing pushed");
      return;
    }
    Json refreshed = phase(settings.AutoScrape ? "scraped" : "rechecked");
    refreshed["working"] = outcome.working.size();
    services_.emit("auto:cycle", refreshed);
    if (outcome.working.empty()) {
      services_.emit("auto:warn", "no working proxies this cycle; nothing pushed");
      return;
    }
    if (!outcome.published || (services_.scanBusy && services_.scanBusy())) {
      services_.emit("auto:warn", "a scan started during re-check; skipping push this cycle");
      return;
    }
    if (settings.Format == "template") {
      if (Status tmpl = checkTemplate(settings.FormatTemplate); !tmpl) {
        services_.emit("auto:warn", "format failed: " + tmpl.error().message());
        return;
      }
    }
    const std::string text =
        exporting::formatResultsT(outcome.working, settings.Format, settings.FormatTemplate);
    if (!deliver(token, settings, outcome.working.size(), text)) {
      services_.emit("auto:warn", "automation cycle cancelled; nothing pushed");
      return;
    }
    Json done = phase("done");
    done["working"] = outcome.working.size();
    services_.emit("auto:cycle", done);
  }
}

bool AutomationController::deliver(const ContextPtr& token, const AutomationSettings& settings,
                                   std::size_t count, const std::string& text) {
  // Each sink on its own: one failure stops none of the others. Sinks that would run after the token
  // ended push nothing; false then.
  if (token->done()) return false;
  if (settings.ExportEnabled) {
    if (Status wrote = autoExportFile(text, settings); !wrote) {
      services_.emit("auto:warn", "auto-export failed: " + wrote.error().message());
    } else {
      Json push = Json::object();
      push["sink"] = "file";
      push["path"] = settings.ExportPath;
      push["count"] = count;
      services_.emit("auto:push", push);
    }
  }
  if (token->done()) return false;
  if (settings.FtpEnabled) {
    if (Status pushed = ftpPush(token, text, settings, services_.ftp); !pushed) {
      services_.emit("auto:warn", "ftp push failed: " + pushed.error().message());
    } else {
      Json push = Json::object();
      push["sink"] = "ftp";
      push["host"] = settings.FtpHost;
      push["path"] = settings.FtpPath;
      push["count"] = count;
      services_.emit("auto:push", push);
    }
  }
  if (token->done()) return false;
  if (settings.WebhookEnabled) {
    if (Status posted = webhookPush(token, text, settings, services_.webhook); !posted) {
      services_.emit("auto:warn", "webhook push failed: " + posted.error().message());
    } else {
      Json push = Json::object();
      push["sink"] = "webhook";
      push["count"] = count;
      services_.emit("auto:push", push);
    }
  }
  return true;
}

}  // namespace qrl::automation

/*
 * Finds which of three local tools answer and hands over the working proxies, either by creating
 * AdsPower profiles through its local API or by putting an import list on the clipboard. detect
 * runs one probe per tool under a shared deadline, while push derives its deadline from the number
 * of proxies and leaves the work to pushWithin. A hand-off that cannot be done comes back as a
 * result whose message gives the reason.
 */
#include "antidetect/handoff.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "antidetect/tools.h"
#include "base/format.h"
#include "base/thread_start.h"

namespace qrl::antidetect {
namespace {

std::string withoutScheme(const std::string& base) {
  constexpr std::string_view kScheme = "http://";
  return base.starts_with(kScheme) ? base.substr(kScheme.size()) : base;
}

// Takes the first base that is ready. If the context ends first, the preset status stands, so
// running out of time also reads as "not running".
AntidetectStatus probeAdsPower(const ContextPtr& ctx, const LocalServices& services) {
  AntidetectStatus s{kAdsPower, displayName(kAdsPower), false, false, "not running on :50325"};
  for (const std::string& base : services.adsPowerBases) {
    if (ctx->done()) break;
    if (adsPowerReady(ctx, base)) {
      s.reachable = s.canPush = true;
      s.detail = "ready · local API on " + withoutScheme(base);
      break;
    }
  }
  return s;
}

// canPush stays false even when the tool answers, because pushWithin refuses every tool but
// AdsPower.
AntidetectStatus probeDolphin(const ContextPtr& ctx, const LocalServices& services) {
  const bool running = answersHttp(ctx, services.dolphinProbeURL);
  return {kDolphin, displayName(kDolphin), running, false,
          running ? "running · paste proxies into Dolphin's bulk import"
                  : "not running on :3001 · copy import list"};
}

AntidetectStatus probeGoLogin(const ContextPtr& ctx, const LocalServices& services) {
  const bool running = answersHttp(ctx, services.goLoginProbeURL);
  return {kGoLogin, displayName(kGoLogin), running, false,
          running ? "running · paste proxies into a GoLogin profile" : "copy import list for GoLogin"};
}

}  // namespace

Json toJson(const AntidetectStatus& status) {
  Json j = Json::object();
  j["tool"] = status.tool;
  j["name"] = status.name;
  j["reachable"] = status.reachable;
  j["canPush"] = status.canPush;
  j["detail"] = status.detail;
  return j;
}

Json toJson(const AntidetectResult& result) {
  Json j = Json::object();
  j["tool"] = result.tool;
  j["ok"] = result.ok;
  j["pushed"] = result.pushed;
  j["copied"] = result.copied;
  j["total"] = result.total;
  j["mode"] = result.mode;
  j["message"] = result.message;
  return j;
}

std::vector<AntidetectStatus> detect(const ContextPtr& parent, const LocalServices& services) {
  const ContextPtr ctx = Context::withTimeout(parent, kDetectDeadline);
  // Sized before any thread starts, so each probe writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<AntidetectStatus> statuses(3);
  using Probe = AntidetectStatus (*)(const ContextPtr&, const LocalServices&);
  const Probe probes[3] = {probeAdsPower, probeDolphin, probeGoLogin};
  // Each probe on a thread of its own; one the system refuses runs here afterwards, still within the
  // same deadline.
  std::optional<std::thread> threads[3];
  for (std::size_t i = 1; i < 3; ++i) {
    threads[i] = tryStartThread([&, i] { statuses[i] = probes[i](ctx, services); });
  }
  // The first probe uses the calling thread, alongside those already started.
  statuses[0] = probes[0](ctx, services);
  for (std::size_t i = 1; i < 3; ++i) {
    if (threads[i]) {
      // The threads hold references to ctx, statuses and probes, so they must be joined before
      // this function returns.
      threads[i]->join();
    } else {
      statuses[i] = probes[i](ctx, services);
    }
  }
  return statuses;
}

// Six seconds per proxy plus two extra shares, capped at 90: 3 proxies give (3 + 2) * 6 = 30 s,
// and from 13 proxies on the cap applies.
std::chrono::seconds pushDeadline(std::size_t proxies) {
  constexpr std::size_t kCapSeconds = 90;
  return std::chrono::seconds(std::min((proxies + 2) * 6, kCapSeconds));
}

AntidetectResult push(const ContextPtr& parent, const std::string& tool,
                      const std::vector<scrape::Proxy>& proxies, const LocalServices& services) {
  return pushWithin(parent, tool, proxies, services, pushDeadline(proxies.size()));
}

AntidetectResult pushWithin(const ContextPtr& parent, const std::string& tool,
                            const std::vector<scrape::Proxy>& proxies, const LocalServices& services,
                            Clock::duration deadline) {
  AntidetectResult r;
  r.tool = normalizeTool(tool);
  r.total = static_cast<int>(proxies.size());
  if (proxies.empty()) {
    r.message = "no working proxies to push — run a scan first";
    return r;
  }
  if (r.tool != kAdsPower) {
    r.mode = "copy";
    r.message = "use Copy import list for " + r.tool;
    return r;
  }
  // One deadline covers both the search for a base and all the profile creations.
  const ContextPtr ctx = Context::withTimeout(parent, deadline);
  std::optional<std::string> base;
  for (const std::string& candidate : services.adsPowerBases) {
    if (ctx->done()) break;
    if (adsPowerReady(ctx, candidate)) {
      base = candidate;
      break;
    }
  }
  if (!base) {
    r.mode = "copy";
    r.message = "AdsPower not reachable on :50325 — copy the import list instead";
    return r;
  }
  r.mode = "api";
  std::optional<std::string> lastFailure;
  // A failed creation does not stop the loop; only the latest error is kept, and it is reported
  // only if no profile was created.
  for (const scrape::Proxy& proxy : proxies) {
    if (ctx->done()) break;
    const Status created = createAdsPowerProfile(ctx, *base, proxy);
    if (created) {
      ++r.pushed;
    } else {
      lastFailure = created.error().message();
    }
  }
  const auto ended = ctx->err();
  // Tells an expired deadline from a cancellation, so the advice to re-run appears only after a
  // time-out.
  const bool timedOut = ended && ended->is(ErrorKind::kDeadlineExceeded);
  // One created profile is enough for ok, so 3 of 10 still counts as success.
  r.ok = r.pushed > 0;
  if (r.pushed > 0) {
    r.message = formatf("created %d AdsPower profile(s) of %d working", {r.pushed, r.total});
    if (timedOut && r.pushed < r.total) r.message += " (timed out — partial; re-run for the rest)";
  } else if (lastFailure) {
    r.message = "AdsPower create failed: " + *lastFailure;
  } else {
    // Reached only when the context ended before the first creation was tried.
    r.message = "no profiles created";
  }
  return r;
}

AntidetectResult copy(const std::string& tool, const std::vector<scrape::Proxy>& proxies,
                      const std::function<void(const std::string&)>& setClipboard) {
  AntidetectResult r;
  r.tool = normalizeTool(tool);
  r.mode = "copy";
  r.total = static_cast<int>(proxies.size());
  if (proxies.empty()) {
    r.message = "no working proxies to copy — run a scan first";
    return r;
  }
  setClipboard(importText(r.tool, proxies));
  r.ok = true;
  // setClipboard returns nothing, so the whole list counts as copied once the call comes back.
  r.copied = r.total;
  r.message = formatf("copied %d working proxies in %s import format", {r.copied, displayName(r.tool)});
  return r;
}

}  // namespace qrl::antidetect

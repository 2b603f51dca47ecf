// Detection of the antidetect browsers' local services, and handing the working proxies to them: AdsPower
// profiles created through its local API, or an import list in the chosen product's format.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "antidetect/local_api.h"
#include "base/context.h"
#include "base/json_doc.h"
#include "scrape/proxy.h"

namespace qrl::antidetect {

// All three probes together finish within this.
inline constexpr std::chrono::seconds kDetectDeadline{7};

struct AntidetectStatus {
  std::string tool;
  std::string name;
  bool reachable = false;
  bool canPush = false;
  std::string detail;
};

struct AntidetectResult {
  std::string tool;
  bool ok = false;
  int pushed = 0;
  int copied = 0;
  int total = 0;
  std::string mode;  // "api", "copy" or empty
  std::string message;
};

Json toJson(const AntidetectStatus& status);
Json toJson(const AntidetectResult& result);

// AdsPower, Dolphin Anty and GoLogin, in that order. The probes run side by side, each with the whole
// deadline, so a service that stalls cannot make the others look absent.
std::vector<AntidetectStatus> detect(const ContextPtr& parent, const LocalServices& services);

// The push's deadline for n proxies: 6 s each plus 12 s, at most 90 s.
std::chrono::seconds pushDeadline(std::size_t proxies);

// Creates one AdsPower profile per proxy (in order) through the first base that answers its status
// request; any other tool is told to use the import list instead.
AntidetectResult push(const ContextPtr& parent, const std::string& tool,
                      const std::vector<scrape::Proxy>& proxies, const LocalServices& services);
// The same under a deadline of the caller's choosing.
AntidetectResult pushWithin(const ContextPtr& parent, const std::string& tool,
                            const std::vector<scrape::Proxy>& proxies, const LocalServices& services,
                            Clock::duration deadline);

// Puts the tool's import list of `proxies` on the clipboard through `setClipboard`.
AntidetectResult copy(const std::string& tool, const std::vector<scrape::Proxy>& proxies,
                      const std::function<void(const std::string&)>& setClipboard);

}  // namespace qrl::antidetect

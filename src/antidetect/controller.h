// The hand-off as the application offers it: detection, push and copy over the current working pool,
// each push and copy announced on the event bus as "antidetect:status".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "antidetect/handoff.h"
#include "antidetect/local_api.h"
#include "base/context.h"
#include "base/json_doc.h"
#include "scrape/proxy.h"

namespace qrl::antidetect {

struct AntidetectServices {
  // The working proxies in pool order, at most `limit`.
  std::function<std::vector<scrape::Proxy>(std::size_t limit)> workingPool;
  std::function<void(const std::string& text)> setClipboard;
  std::function<void(const std::string& name, const Json& payload)> emit;
  // The context the requests run under (the window shell's).
  std::function<ContextPtr()> context;
  LocalServices local;
};

class AntidetectController {
 public:
  explicit AntidetectController(AntidetectServices services) : services_(std::move(services)) {}

  std::vector<AntidetectStatus> detect() const;
  AntidetectResult push(const std::string& tool) const;
  AntidetectResult copy(const std::string& tool) const;
  std::string importText(const std::string& tool) const;

 private:
  AntidetectServices services_;
};

}  // namespace qrl::antidetect

/*
 * Binds the hand-off functions to the application's callbacks: each operation on proxies draws
 * them from the working pool, capped at kMaxHandOff, and push and copy emit their result, failed
 * or not, before returning it.
 */
#include "antidetect/controller.h"

#include "antidetect/tools.h"

namespace qrl::antidetect {

std::vector<AntidetectStatus> AntidetectController::detect() const {
  return antidetect::detect(services_.context(), services_.local);
}

AntidetectResult AntidetectController::push(const std::string& tool) const {
  AntidetectResult r =
      antidetect::push(services_.context(), tool, services_.workingPool(kMaxHandOff), services_.local);
  services_.emit("antidetect:status", toJson(r));
  return r;
}

AntidetectResult AntidetectController::copy(const std::string& tool) const {
  AntidetectResult r = antidetect::copy(tool, services_.workingPool(kMaxHandOff), services_.setClipboard);
  services_.emit("antidetect:status", toJson(r));
  return r;
}

// push and copy normalize the tool name themselves; here it is done before the call.
std::string AntidetectController::importText(const std::string& tool) const {
  return antidetect::importText(normalizeTool(tool), services_.workingPool(kMaxHandOff));
}

}  // namespace qrl::antidetect

/*
 * Starts, stops, moves and reports on a single local endpoint, using two locks. A start or port
 * change holds the change lock while it builds the new endpoint, then installs the pointer under
 * the state lock. Closing and emitting happen after both are released, so a callback may call back
 * into the controller. Stopping takes the state lock alone, which is why a port change checks
 * again before it installs.
 */
#include "endpoint/controller.h"

#include "endpoint/local_endpoint.h"
#include "endpoint/runtime.h"

namespace qrl::endpoint {

EndpointController::EndpointController(Emit emit, ServerOptions options)
    : emit_(std::move(emit)), options_(options) {}

EndpointController::~EndpointController() {
  std::shared_ptr<LocalEndpoint> running;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    running = std::move(endpoint_);
  }
  if (running) running->close();
  // The runtime goes last: stopping it ends the tunnels that outlived their endpoint.
}

std::shared_ptr<LocalEndpoint> EndpointController::running() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return endpoint_;
}

Json EndpointController::status() const {
  Json view = toJson(loadEndpointSettings());
  const auto ep = running();
  view["running"] = ep != nullptr;
  if (ep) view["addr"] = ep->addr();
  return view;
}

Expected<std::shared_ptr<LocalEndpoint>> EndpointController::create(const EndpointSettings& settings) {
  EndpointRuntime* runtime = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // Created on first use and kept across stops and port changes, so the raw pointer stays valid
    // after the lock is released.
    if (!runtime_) runtime_ = std::make_unique<EndpointRuntime>();
    runtime = runtime_.get();
  }
  // The endpoint gets a function rather than a snapshot, so pool updates can reach it without a
  // restart.
  return LocalEndpoint::create(
      *runtime, [this] { return pool_.current(); }, settings, options_);
}

Expected<std::string> EndpointController::start() {
  std::unique_lock<std::mutex> change(changeMu_);
  if (auto ep = running()) return ep->addr();
  auto created = create(loadEndpointSettings());
  if (!created) {
    // A start that raced with another may lose the bind to the one that won: that one is the answer.
    if (auto ep = running()) return ep->addr();
    change.unlock();
    emit_("endpoint:status", Json{{"running", false}, {"err", created.error().message()}});
    return created.error();
  }
  std::shared_ptr<LocalEndpoint> fresh = std::move(*created);
  std::shared_ptr<LocalEndpoint> winner;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (endpoint_) {
      winner = endpoint_;
    } else {
      endpoint_ = fresh;
    }
  }
  change.unlock();
  if (winner) {
    fresh->close();
    return winner->addr();
  }
  emit_("endpoint:status", Json{{"running", true}, {"addr", fresh->addr()}});
  return fresh->addr();
}

void EndpointController::stop() {
  std::shared_ptr<LocalEndpoint> running;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock and closed outside it; a second stop finds null and merely emits
    // the status again.
    running = std::move(endpoint_);
    endpoint_.reset();
  }
  if (running) running->close();
  emit_("endpoint:status", Json{{"running", false}});
}

Expected<Json> EndpointController::save(const EndpointSettings& requested) {
  const EndpointSettings settings = normalized(requested);
  // Written before the running endpoint is touched: a failed write changes nothing that runs,
  // while a later failure to open the port leaves the new settings saved.
  if (Status written = saveEndpointSettings(settings); !written) return written.error();
  const auto old = running();
  if (!old) return status();
  old->picker().configure(settings.Mode, settings.RotateMin);
  if (settings.Port == old->port()) return status();

  std::unique_lock<std::mutex> change(changeMu_);
  // The new endpoint is created while the old one still runs, so on failure the old address stays
  // in service and the event carries both running and the error.
  auto created = create(settings);
  if (!created) {
    change.unlock();
    emit_("endpoint:status",
          Json{{"running", true}, {"addr", old->addr()}, {"err", created.error().message()}});
    return created.error();
  }
  std::shared_ptr<LocalEndpoint> fresh = std::move(*created);
  bool installed = false;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // A stop may have cleared the pointer while the new endpoint was being created; installing
    // regardless would undo that stop.
    if (endpoint_ == old) {
      endpoint_ = fresh;
      installed = true;
    }
  }
  change.unlock();
  if (installed) {
    old->close();
    emit_("endpoint:status", Json{{"running", true}, {"addr", fresh->addr()}});
  } else {
    fresh->close();  // stopped or replaced meanwhile
  }
  return status();
}

void EndpointController::updatePool(const std::vector<prober::Result>& results, std::size_t unchangedPrefix) {
  pool_.update(results, unchangedPrefix);
}

}  // namespace qrl::endpoint

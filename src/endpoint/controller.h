// The endpoint's control: at most one local endpoint runs; the page starts, stops and reconfigures it
// through the four bound methods, and every start, stop and port change is reported as
// "endpoint:status". The working pool lives here too, replaced by the application when results change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_doc.h"
#include "endpoint/server_options.h"
#include "endpoint/settings.h"
#include "endpoint/working_pool.h"

namespace qrl::endpoint {

class EndpointRuntime;
class LocalEndpoint;

class EndpointController {
 public:
  using Emit = std::function<void(const std::string& name, const Json& payload)>;

  // `emit` is never called with a lock of the controller held.
  explicit EndpointController(Emit emit, ServerOptions options = {});
  // Closes the running endpoint and ends every connection still open.
  ~EndpointController();
  EndpointController(const EndpointController&) = delete;
  EndpointController& operator=(const EndpointController&) = delete;

  // {port, mode, rotateMin} as saved, running, and addr while running.
  Json status() const;
  // Saves; reconfigures the running endpoint's picker and moves it to a new port when that changed.
  // On failure the error and the status view (returned through `view`) both describe the outcome.
  Expected<Json> save(const EndpointSettings& requested);
  // The listen address; the running one when an endpoint already runs.
  Expected<std::string> start();
  void stop();

  // See WorkingPool::update; called with the application's results whenever they change.
  void updatePool(const std::vector<prober::Result>& results, std::size_t unchangedPrefix);
  // The same, change by change: the results were emptied, or one result was added after the others.
  void resetPool() { pool_.reset(); }
  void appendToPool(const prober::Result& result) { pool_.append(result); }
  PoolSnapshot pool() const { return pool_.current(); }

  // The running endpoint, for tests.
  std::shared_ptr<LocalEndpoint> running() const;

 private:
  Expected<std::shared_ptr<LocalEndpoint>> create(const EndpointSettings& settings);

  Emit emit_;
  ServerOptions options_;
  WorkingPool pool_;
  // Held by a start or a port change from its check to its installation, so that two of them never
  // race for a port; taken before mu_, never while emitting or closing.
  std::mutex changeMu_;
  mutable std::mutex mu_;  // guards the two fields below; never held while emitting or closing
  std::unique_ptr<EndpointRuntime> runtime_;
  std::shared_ptr<LocalEndpoint> endpoint_;
};

}  // namespace qrl::endpoint

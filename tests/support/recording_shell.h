// A window shell for tests of the application object: records every event, the clipboard and the save
// dialogs (answered with a path the test sets), and lets a test wait for an event to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell.h"
#include "base/json_doc.h"

namespace qrl::testing {

struct Event {
  std::string name;
  Json payload;
};

class RecordingShell final : public app::Shell {
 public:
  void emitEvent(const std::string& name, const Json& payload) override {
    // Every recorded field is guarded by mu_, because the application may emit from its own
    // threads while the test reads.
    const std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({name, payload});
    // Wakes all waiters, since several threads may be waiting for different names and each has to
    // recount for itself.
    cv_.notify_all();
  }
  void setClipboardText(const std::string& text) override {
    const std::lock_guard<std::mutex> lock(mu_);
    clipboard_ = text;
  }
  std::optional<std::string> saveFileDialog(const std::string& title,
                                            const std::string& proposedName) override {
    const std::lock_guard<std::mutex> lock(mu_);
    dialogs_.emplace_back(title, proposedName);
    // Every dialog gets the same answer until setSavePath changes it; before the first call that
    // is no path at all.
    return savePath_;
  }
  void showWindow() override {}
  void openURL(const std::string&) override {}

  // Waits until `count` events named `name` have arrived; false after `timeout`.
  bool waitFor(const std::string& name, std::size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The wait gives mu_ up while it sleeps, so emitEvent can get in. The count is taken before
    // the first sleep too, so events that arrived earlier satisfy the wait at once.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(name) >= count; });
  }
  std::size_t count(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(mu_);
    return countLocked(name);
  }
  std::vector<Event> events() const {
    // Hands out a copy made under the lock, so the caller can walk it while more events arrive.
    const std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Works on the copy from events() without holding mu_ here: the mutex is not recursive, and
    // locking it twice would deadlock.
    for (const auto& e : events())
      out.push_back(e.name);
    return out;
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::string clipboard() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return clipboard_;
  }
  std::vector<std::pair<std::string, std::string>> dialogs() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return dialogs_;
  }
  void setSavePath(std::optional<std::string> path) {
    const std::lock_guard<std::mutex> lock(mu_);
    savePath_ = std::move(path);
  }

 private:
  // The caller must hold mu_. waitFor needs this form because its predicate runs with the lock
  // already taken.
  std::size_t countLocked(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : events_)
      n += e.name == name ? 1 : 0;
    return n;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::string clipboard_;
  std::vector<std::pair<std::string, std::string>> dialogs_;
  std::optional<std::string> savePath_;
};

}  // namespace qrl::testing

// What the application needs from the window shell it runs in: delivering events to the page, the
// clipboard, the save-file dialog and window operations. Each shell (desktop window, headless) supplies
// one; before start-up the application uses a shell that reaches no window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json_doc.h"

namespace qrl::app {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends one named event with one payload to the page. May be called from any thread.
  virtual void emitEvent(const std::string& name, const Json& payload) = 0;
  virtual void setClipboardText(const std::string& text) = 0;
  // The path chosen in a save dialog with this title and proposed file name; none when the user cancelled.
  virtual std::optional<std::string> saveFileDialog(const std::string& title,
                                                    const std::string& proposedName) = 0;
  // Un-minimises the window and shows it.
  virtual void showWindow() = 0;
  virtual void openURL(const std::string& url) = 0;
};

// The shell together with the cancellation context that ends with it.
struct ShellContext {
  std::shared_ptr<Shell> shell;
  ContextPtr ctx;
};

// A shell that reaches no window: events are dropped, dialogs are cancelled.
class DetachedShell final : public Shell {
 public:
  void emitEvent(const std::string&, const Json&) override {}
  void setClipboardText(const std::string&) override {}
  std::optional<std::string> saveFileDialog(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void showWindow() override {}
  void openURL(const std::string&) override {}
};

}  // namespace qrl::app

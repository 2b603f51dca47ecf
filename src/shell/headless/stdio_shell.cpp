/*
 * Drives the application over standard input and output. The calling thread reads raw chunks, cuts
 * them into lines and submits each parsed call to a dispatcher; the callback submitted with it
 * writes the reply, while events and other messages come in through the shell interface. All
 * output meets in one locked writer. Startup comes before the first call is read, and at end of
 * input the dispatcher is drained before the root context is cancelled.
 */
#include "shell/headless/stdio_shell.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "app/dispatcher.h"
#include "app/protocol.h"
#include "shell/common/save_target.h"

namespace qrl::shell {
namespace {

// A line longer than this is not a call we would run; it is skipped up to its end.
constexpr std::size_t kMaxLineBytes = 64u << 20;
constexpr std::size_t kWorkers = 8;
constexpr std::size_t kMaxPendingCalls = 4096;

class StdioShell final : public app::Shell {
 public:
  explicit StdioShell(std::filesystem::path saveDir) : saveDir_(std::move(saveDir)) {}

  // Each message is written whole with its newline under one lock, so lines never interleave.
  void writeLine(const std::string& message) {
    const std::lock_guard<std::mutex> lock(mu_);
    std::string line = message + "\n";
    std::size_t done = 0;
    // A write may take only part of the line: if 4 of 10 bytes go out, the next call starts at
    // offset 4 with 6 left.
    while (done < line.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader went away; nothing useful is left to do with the output
      done += static_cast<std::size_t>(n);
    }
  }

  void emitEvent(const std::string& name, const Json& payload) override {
    writeLine(app::eventMessage(name, payload));
  }
  void setClipboardText(const std::string& text) override { writeLine(app::clipboardMessage(text)); }
  std::optional<std::string> saveFileDialog(const std::string& /*title*/,
                                            const std::string& proposedName) override {
    return uniqueSavePath(saveDir_, proposedName).string();
  }
  void showWindow() override {}
  void openURL(const std::string& url) override { writeLine(app::openURLMessage(url)); }

 private:
  std::mutex mu_;
  const std::filesystem::path saveDir_;
};

}  // namespace

int runStdioShell(app::App& app, const std::filesystem::path& saveDir) {
  auto shell = std::make_shared<StdioShell>(saveDir);
  const ContextPtr root = Context::withCancel(Context::background());
  app.startup({shell, root});
  {
    app::CallDispatcher dispatcher(app, kWorkers, kMaxPendingCalls);
    const auto handle = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) return;
      auto call = app::parseCall(line);
      if (!call) {
        shell->writeLine(app::errorMessage(call.error().message()));
        return;
      }
      // The callback holds its own copies of the shell pointer and the id, because `call` is gone
      // once this lambda returns.
      dispatcher.submit(std::move(call->method), std::move(call->args),
                        [shell, id = call->id](const Expected<Json>& result) {
                          shell->writeLine(app::replyMessage(id, result));
                        });
    };

    std::string pending;
    bool skipping = false;  // inside an over-long line
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        const std::size_t nl = chunk.find('\n');
        // For a chunk holding `ab`, a newline and `cd`, the first pass handles `ab`; `cd` then
        // waits in `pending` until a later chunk brings its newline.
        const std::string_view part = chunk.substr(0, nl);
        if (!skipping) {
          // Checked before appending, so `pending` stays within the limit; a line of exactly
          // kMaxLineBytes still passes. The error goes out once per long line, as its later parts
          // are skipped.
          if (pending.size() + part.size() > kMaxLineBytes) {
            skipping = true;
            pending.clear();
            pending.shrink_to_fit();
            shell->writeLine(app::errorMessage("malformed message: line too long"));
          } else {
            pending.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping) handle(pending);
        pending.clear();
        skipping = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    // The last line may end without a newline.
    if (!skipping && !pending.empty()) handle(pending);
    dispatcher.drain(root);
  }
  root->cancel();
  return 0;
}

}  // namespace qrl::shell

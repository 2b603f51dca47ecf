#include "config/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "config/storage.h"

namespace qrl::config {
namespace {

namespace fs = std::filesystem;

Expected<std::string> executablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errorf("executable path: %s", {errnoText(errno)});
  if (static_cast<std::size_t>(n) == buf.size()) return Error("executable path: too long");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

std::string launchProgram(const fs::path& running, const fs::path& installedBinDir) {
  const fs::path window = installedBinDir / "quorrel";
  for (const char* name : {"quorrel", "quorrel-headless"}) {
    std::error_code ec;
    if (fs::equivalent(running, installedBinDir / name, ec) && !ec) return window.string();
  }
  return running.string();
}

fs::path autostartEntryPath() {
  fs::path base;
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') {
    base = v;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "autostart" / "quorrel.desktop";
}

Expected<std::string> autostartEntry(std::string_view executable) {
  // The path is one quoted argument of Exec: quote it for the command line, then escape it for the
  // desktop entry's string syntax, so no file name can add arguments or field codes.
  std::string quoted = "\"";
  for (const char c : executable) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Error("executable path: control character");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string exec;
  for (const char c : quoted) {
    if (c == '\\') {
      exec += "\\\\";
    } else if (c == '%') {
      exec += "%%";
    } else {
      exec.push_back(c);
    }
  }
  return "[Desktop Entry]\nType=Application\nName=Quorrel\nExec=" + exec +
         "\nIcon=io.quorrel.Quorrel\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Status applyLaunchOnStartup(bool on) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  const fs::path entry = autostartEntryPath();
  if (!on) {
    std::error_code ec;
    fs::remove(entry, ec);
    return {};
  }
  auto text = autostartEntry(launchProgram(*exe, QRL_INSTALL_BINDIR));
  if (!text) return text.error();
  return writeFileAtomic(entry, *text, kDocumentMode);
}

}  // namespace qrl::config

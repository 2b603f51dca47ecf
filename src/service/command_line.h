// The service's command line: serve, build, release, reports.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qrl::service {

struct CommandLine {
  std::string command;
  std::map<std::string, std::string> options;  // "--name" → value ("" for a switch)
};

// Options each command takes; a switch takes no value.
Expected<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// The data folder: --data-dir, else systemd's STATE_DIRECTORY, else $XDG_STATE_HOME (else
// ~/.local/state) joined with "quorrel-service".
std::filesystem::path dataFolder(const CommandLine& line);

// "2026-12-01" or an RFC 3339 time as Unix seconds.
Expected<std::int64_t> parseSince(const std::string& text);

inline constexpr const char* kUsage =
    "usage: quorrel-service serve   [--data-dir DIR] [--listen ADDR:PORT] [--http-listen ADDR:PORT]\n"
    "                               [--tls-cert FILE --tls-key FILE] [--guide-dir DIR] [--no-schedule]\n"
    "       quorrel-service build   [--data-dir DIR]\n"
    "       quorrel-service release [--data-dir DIR] --version V --url URL [--notes TEXT] [--mandatory]\n"
    "       quorrel-service reports [--data-dir DIR] [--since DATE]\n";

// Runs a command; the process's exit status.
int runCommand(const CommandLine& line);

}  // namespace qrl::service

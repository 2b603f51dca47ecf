// What the two load programs of the tester benchmark share: their command line, the proxy list and the
// figures they print, so that the tester and the bare libcurl loop make exactly the same requests.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrl::bench {

struct LoadArgs {
  std::string proxiesFile;  // one "host:port" (optionally "http://host:port") a line
  int concurrency = 1000;
  std::string judge;  // the liveness URL asked through each proxy
  std::string echo;   // the header-echo URL asked after a live answer
  std::chrono::milliseconds timeout{20000};
  bool stream = false;  // the tester only: results through TestStream as a scan takes them
};

[[noreturn]] inline void loadUsage(const char* program, const char* why) {
  std::fprintf(stderr,
               "%s: %s\nusage: %s --proxies FILE --judge URL --echo URL [--concurrency C] [--timeout-ms T] "
               "[--stream]\n",
               program, why, program);
  std::exit(2);
}

inline LoadArgs parseLoadArgs(int argc, char** argv) {
  LoadArgs a;
  const char* program = argv[0];
  const auto number = [&](const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1) loadUsage(program, "bad number");
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stream") {
      a.stream = true;
      continue;
    }
    if (i + 1 >= argc) loadUsage(program, "missing value");
    const char* value = argv[++i];
    if (arg == "--proxies") {
      a.proxiesFile = value;
    } else if (arg == "--concurrency") {
      a.concurrency = static_cast<int>(number(value));
    } else if (arg == "--judge") {
      a.judge = value;
    } else if (arg == "--echo") {
      a.echo = value;
    } else if (arg == "--timeout-ms") {
      a.timeout = std::chrono::milliseconds(number(value));
    } else {
      loadUsage(program, "unknown option");
    }
  }
  if (a.proxiesFile.empty() || a.judge.empty() || a.echo.empty()) loadUsage(program, "missing option");
  return a;
}

// (host, port) of every line; exits on a line that is not "host:port".
inline std::vector<std::pair<std::string, int>> readProxyList(const std::string& file, const char* program) {
  std::ifstream in(file);
  if (!in) loadUsage(program, "cannot read the proxy list");
  std::vector<std::pair<std::string, int>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("http://")) line.erase(0, 7);
    const std::size_t colon = line.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (port < 1 || port > 65535) loadUsage(program, "not a host:port line in the proxy list");
    out.emplace_back(line.substr(0, colon), port);
  }
  return out;
}

inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace qrl::bench

#include "service/command_line.h"

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/json_doc.h"
#include "base/time_format.h"
#include "service/builder.h"
#include "service/guide_files.h"
#include "service/http_server.h"
#include "service/manifest.h"
#include "service/rate_limit.h"

namespace qrl::service {
namespace fs = std::filesystem;
namespace {

const std::map<std::string, std::set<std::string>>& valueOptions() {
  static const std::map<std::string, std::set<std::string>> options = {
      {"serve", {"--data-dir", "--listen", "--http-listen", "--tls-cert", "--tls-key", "--guide-dir"}},
      {"build", {"--data-dir"}},
      {"release", {"--data-dir", "--version", "--url", "--notes"}},
      {"reports", {"--data-dir", "--since"}},
  };
  return options;
}

const std::map<std::string, std::set<std::string>>& switches() {
  static const std::map<std::string, std::set<std::string>> options = {
      {"serve", {"--no-schedule"}}, {"build", {}}, {"release", {"--mandatory"}}, {"reports", {}}};
  return options;
}

fs::path executableFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// An installed copy finds its files beside its prefix; a copy run from a build tree, in the sources.
fs::path installedData(const char* name, const char* inSources) {
  const fs::path installed = executableFolder() / ".." / "share" / "quorrel-service" / name;
  std::error_code ec;
  if (fs::exists(installed, ec)) return installed;
#ifdef QRL_SOURCE_DATA_DIR
  return fs::path(QRL_SOURCE_DATA_DIR) / inSources;
#else
  (void)inSources;
  return installed;
#endif
}

std::string stampNow() {
  return formatTimestamp(wallNow());
}

void logLine(const std::string& text) {
  std::cerr << stampNow() << " " << text << std::endl;
}

struct Prepared {
  fs::path folder;
  ServiceSettings settings;
  std::unique_ptr<Store> store;
  CatalogueShelf shelf;
  BuildStateBoard board;
};

Status prepare(const CommandLine& line, Prepared& p) {
  p.folder = dataFolder(line);
  std::error_code ec;
  fs::create_directories(p.folder, ec);
  if (ec) return Error("data folder " + p.folder.string() + ": " + ec.message());
  auto settings = loadServiceSettings(p.folder);
  if (!settings) return settings.error();
  p.settings = *settings;
  if (Status s = seedCuratedSources(p.folder, installedData(kSourcesFile, "service/sources.json")); !s)
    return s.error();
  auto store = openSqliteStore((p.folder / "service.db").string());
  if (!store) return store.error();
  p.store = std::move(*store);
  auto published = loadPublished(p.folder / "public");
  if (!published)
    return Error::wrapping("published catalogue: " + published.error().message(), published.error());
  p.shelf.replace(*published);
  return {};
}

BuildOptions buildOptions(const Prepared& p) {
  BuildOptions o;
  o.publicFolder = p.folder / "public";
  o.sourcesFile = p.folder / kSourcesFile;
  o.settings = p.settings;
  return o;
}

void logBuild(const BuildSummary& s) {
  logLine("build: " + s.outcome + " (sources " + std::to_string(s.sourcesFetched) + "/" +
          std::to_string(s.sources) + ", candidates " + std::to_string(s.candidates) + ", alive " +
          std::to_string(s.alive) + ", " + std::to_string(static_cast<long long>(s.seconds)) + " s)");
}

int runBuildCommand(const CommandLine& line) {
  Prepared p;
  if (Status s = prepare(line, p); !s) {
    std::cerr << "quorrel-service: " << s.error().message() << "\n";
    return 1;
  }
  const BuildSummary summary = runBuild(Context::background(), *p.store, p.shelf, p.board, buildOptions(p));
  logBuild(summary);
  return summary.published ? 0 : 1;
}

int runRelease(const CommandLine& line) {
  Release r;
  const auto get = [&](const char* name) {
    const auto it = line.options.find(name);
    return it == line.options.end() ? std::string() : it->second;
  };
  r.version = get("--version");
  r.url = get("--url");
  r.notes = get("--notes");
  r.mandatory = line.options.count("--mandatory") != 0;
  if (r.version.empty() || r.url.empty()) {
    std::cerr << "quorrel-service: release needs --version and --url\n" << kUsage;
    return 2;
  }
  if (Status s = publishRelease(dataFolder(line) / "public", r); !s) {
    std::cerr << "quorrel-service: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}

int runReports(const CommandLine& line) {
  std::int64_t since = 0;
  if (const auto it = line.options.find("--since"); it != line.options.end()) {
    auto parsed = parseSince(it->second);
    if (!parsed) {
      std::cerr << "quorrel-service: " << parsed.error().message() << "\n";
      return 2;
    }
    since = *parsed;
  }
  auto store = openSqliteStore((dataFolder(line) / "service.db").string());
  if (!store) {
    std::cerr << "quorrel-service: " << store.error().message() << "\n";
    return 1;
  }
  auto summary = (*store)->reportSummary(since);
  if (!summary) {
    std::cerr << "quorrel-service: " << summary.error().message() << "\n";
    return 1;
  }
  std::cout << jsonDocument(*summary) << "\n";
  return 0;
}

int runServe(const CommandLine& line) {
  // Signals are taken by one waiting thread; every other thread starts with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Prepared p;
  if (Status s = prepare(line, p); !s) {
    std::cerr << "quorrel-service: " << s.error().message() << "\n";
    return 1;
  }
  ServerOptions server;
  const auto option = [&](const char* name) -> std::optional<std::string> {
    const auto it = line.options.find(name);
    if (it == line.options.end()) return std::nullopt;
    return it->second;
  };
  const bool tls = option("--tls-cert").has_value() || option("--tls-key").has_value();
  if (tls && !(option("--tls-cert") && option("--tls-key"))) {
    std::cerr << "quorrel-service: --tls-cert and --tls-key go together\n";
    return 2;
  }
  if (tls) {
    server.tlsCertFile = *option("--tls-cert");
    server.tlsKeyFile = *option("--tls-key");
  }
  for (const auto& [name, secure] : {std::pair{"--listen", tls}, std::pair{"--http-listen", false}}) {
    if (auto text = option(name)) {
      auto address = parseListenAddress(*text);
      if (!address) {
        std::cerr << "quorrel-service: " << address.error().message() << "\n";
        return 2;
      }
      address->tls = secure;
      server.listen.push_back(*address);
    }
  }
  if (server.listen.empty()) server.listen.push_back({"127.0.0.1", 8080, false});

  ManifestShelf manifest(p.folder / "public");
  RateLimiter limiter(static_cast<std::size_t>(p.settings.reportsPerHour), std::chrono::hours(1));
  RouteContext routes;
  routes.catalogue = &p.shelf;
  routes.manifest = &manifest;
  routes.store = p.store.get();
  routes.reportLimiter = &limiter;
  routes.build = &p.board;
  routes.guide =
      loadGuide(option("--guide-dir") ? fs::path(*option("--guide-dir")) : installedData("guide", "guide"));

  auto started = HttpServer::start(server, [&routes](const Request& r) { return handleRequest(routes, r); });
  if (!started) {
    std::cerr << "quorrel-service: " << started.error().message() << "\n";
    return 1;
  }
  std::unique_ptr<HttpServer> http = std::move(*started);
  std::string where;
  for (std::size_t i = 0; i < server.listen.size(); ++i) {
    where += (i ? ", " : "") + std::string(server.listen[i].tls ? "https://" : "http://") +
             server.listen[i].host + ":" + std::to_string(http->ports()[i]);
  }
  logLine("serving on " + where + (p.shelf.current() ? "" : " (no catalogue published yet)"));

  const ContextPtr root = Context::withCancel(Context::background());
  const bool schedule = !option("--no-schedule");
  std::thread background([&] {
    using Steady = std::chrono::steady_clock;
    const auto interval = std::chrono::hours(p.settings.buildIntervalHours);
    // A catalogue older than the interval (or none) is rebuilt at once; otherwise when it falls due.
    auto due = Steady::now();
    if (auto c = p.shelf.current()) {
      const std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - c->publishedAt;
      const std::int64_t left = std::chrono::duration_cast<std::chrono::seconds>(interval).count() - age;
      if (left > 0) due += std::chrono::seconds(left);
    }
    PublishedWatcher watcher(p.folder / "public");
    while (!root->done()) {
      if (schedule && Steady::now() >= due) {
        logBuild(runBuild(root, *p.store, p.shelf, p.board, buildOptions(p)));
        due = Steady::now() + interval;
      }
      if (!root->sleepFor(std::chrono::seconds(2))) break;
      // A catalogue published by another process (a `build` from cron) is served from now on.
      if (watcher.reloadIfChanged(p.shelf))
        logLine("serving the catalogue published at " + p.shelf.current()->generatedAt);
    }
  });

  int signal = 0;
  sigwait(&signals, &signal);
  logLine("stopping");
  root->cancel();
  background.join();
  http->stop();
  return 0;
}

}  // namespace

Expected<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return Error("no command");
  CommandLine line;
  line.command = args[0];
  const auto values = valueOptions().find(line.command);
  if (values == valueOptions().end()) return Error("unknown command " + line.command);
  const auto& flags = switches().at(line.command);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a, value;
    const std::size_t eq = a.find('=');
    const bool inlineValue = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inlineValue) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (flags.count(name)) {
      if (inlineValue) return Error(name + " takes no value");
      line.options[name] = "";
    } else if (values->second.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) return Error(name + " needs a value");
        value = args[++i];
      }
      line.options[name] = value;
    } else {
      return Error("unknown option " + a + " for " + line.command);
    }
  }
  return line;
}

fs::path dataFolder(const CommandLine& line) {
  if (const auto it = line.options.find("--data-dir"); it != line.options.end()) return it->second;
  // systemd's StateDirectory= names the folder it made for the unit.
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state == '/') {
    std::string first(state);
    return first.substr(0, first.find(':'));
  }
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / "quorrel-service";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home == '/' ? home : ".") / ".local" / "state" / "quorrel-service";
}

Expected<std::int64_t> parseSince(const std::string& text) {
  std::string stamp = text;
  if (stamp.size() == 10) stamp += "T00:00:00Z";
  auto t = parseTimestamp(stamp);
  if (!t) return Error("since " + text + ": want YYYY-MM-DD or an RFC 3339 time");
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
}

int runCommand(const CommandLine& line) {
  if (line.command == "serve") return runServe(line);
  if (line.command == "build") return runBuildCommand(line);
  if (line.command == "release") return runRelease(line);
  if (line.command == "reports") return runReports(line);
  std::cerr << kUsage;
  return 2;
}

}  // namespace qrl::service

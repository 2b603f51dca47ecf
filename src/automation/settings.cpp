/*
 * Loads, checks and saves the automation settings, kept as one JSON document. Loading decodes the
 * file, unprotects the FTP password and applies the defaults; saving applies the defaults to a
 * copy, seals the password and writes the file. In memory the password is therefore plain, and on
 * disk it is sealed. The check functions are separate from both: neither loading nor saving calls
 * them, so a caller has to.
 */
#include "automation/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "config/secret_box.h"
#include "config/storage.h"

namespace qrl::automation {
namespace {

// Read and write for the owner only, since the file holds the FTP credentials.
constexpr auto kAutomationFileMode = static_cast<std::filesystem::perms>(0600);

bool hasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The message names the field but not its value, which may be the password.
Status refuseLineBreaks(std::string_view field, std::string_view value) {
  if (hasLineBreakOrNul(value)) return errorf("%s must not contain CR, LF or NUL characters", {field});
  return {};
}

// HOME wins when set and not empty, then the user database is asked; an empty path means neither
// gave a folder.
std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // `entry` points into this buffer, so it must live until `pw_dir` has been copied into the
  // returned path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

// The order matters: a zero or negative interval first becomes the default, and the minimum, which
// depends on `AutoScrape`, is then applied to that too.
AutomationSettings withDefaults(AutomationSettings s) {
  if (s.IntervalMin <= 0) s.IntervalMin = kDefaultIntervalMin;
  const std::int64_t floor = s.AutoScrape ? kMinScrapeIntervalMin : kMinIntervalMin;
  if (s.IntervalMin < floor) s.IntervalMin = floor;
  if (trimSpace(s.Format).empty()) s.Format = "ip_port";
  return s;
}

// Writes `FtpPass` as it stands, so `saveAutomation` seals it beforehand.
Json toJson(const AutomationSettings& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["intervalMin"] = s.IntervalMin;
  j["format"] = s.Format;
  j["autoScrape"] = s.AutoScrape;
  j["formatTemplate"] = s.FormatTemplate;
  j["exportEnabled"] = s.ExportEnabled;
  j["exportPath"] = s.ExportPath;
  j["ftpEnabled"] = s.FtpEnabled;
  j["ftpHost"] = s.FtpHost;
  j["ftpUser"] = s.FtpUser;
  j["ftpPass"] = s.FtpPass;
  j["ftpPath"] = s.FtpPath;
  j["webhookEnabled"] = s.WebhookEnabled;
  j["webhookURL"] = s.WebhookURL;
  return j;
}

// Fields go straight into `out` and failure is tested only at the end, so `out` must not be used
// after a false result.
bool settingsFromJson(const Json& value, AutomationSettings& out) {
  JsonFieldReader r(value);
  if (!r.isObject()) return false;
  r.read("enabled", out.Enabled);
  r.read("intervalMin", out.IntervalMin);
  r.read("format", out.Format);
  r.read("autoScrape", out.AutoScrape);
  r.read("formatTemplate", out.FormatTemplate);
  r.read("exportEnabled", out.ExportEnabled);
  r.read("exportPath", out.ExportPath);
  r.read("ftpEnabled", out.FtpEnabled);
  r.read("ftpHost", out.FtpHost);
  r.read("ftpUser", out.FtpUser);
  r.read("ftpPass", out.FtpPass);
  r.read("ftpPath", out.FtpPath);
  r.read("webhookEnabled", out.WebhookEnabled);
  r.read("webhookURL", out.WebhookURL);
  return !r.failed();
}

Status checkFtpFields(const AutomationSettings& s) {
  if (Status st = refuseLineBreaks("ftp user", s.FtpUser); !st) return st;
  if (Status st = refuseLineBreaks("ftp password", s.FtpPass); !st) return st;
  if (Status st = refuseLineBreaks("ftp path", s.FtpPath); !st) return st;
  return refuseLineBreaks("ftp host", s.FtpHost);
}

Status checkTemplate(std::string_view formatTemplate) {
  return refuseLineBreaks("format template", formatTemplate);
}

// An empty setting gives an empty path, not an error. With the home folder /home/u, "~/out.txt"
// becomes /home/u/out.txt; a lone "~" or "~name/x" is refused as relative.
Expected<std::filesystem::path> resolveExportPath(std::string_view path) {
  const std::string_view trimmed = trimSpace(path);
  if (trimmed.empty()) return std::filesystem::path();
  if (trimmed.find('\0') != std::string_view::npos)
    return Error("export path must not contain NUL characters");
  if (trimmed.starts_with("~/")) {
    const std::filesystem::path home = homeFolder();
    if (home.empty()) return Error("export path: no home folder to expand \"~/\"");
    return home / std::filesystem::path(trimmed.substr(2));
  }
  std::filesystem::path p{std::string(trimmed)};
  if (!p.is_absolute()) {
    return errorf("export path %q is relative: give a full path or one starting with ~/", {trimmed});
  }
  return p;
}

// Stops at the first failing check. The resolved export path is dropped, as only its validity
// counts here.
Status checkSettings(const AutomationSettings& s) {
  if (Status st = checkFtpFields(s); !st) return st;
  if (Status st = checkTemplate(s.FormatTemplate); !st) return st;
  if (auto path = resolveExportPath(s.ExportPath); !path) return path.error();
  return {};
}

std::filesystem::path automationConfigPath() {
  return config::configDir() / "automation.json";
}

AutomationSettings loadAutomation() {
  AutomationSettings s;
  config::readConfig(automationConfigPath(), [&s](const Json& doc) {
    // Decoding into a temporary keeps a half-read document out of `s`, which then still holds the
    // defaults.
    AutomationSettings decoded;
    if (!settingsFromJson(doc, decoded)) return false;
    s = std::move(decoded);
    return true;
  });
  // A value that does not unprotect is taken as the password itself; the next save seals it.
  if (auto plain = config::unprotectSecret(s.FtpPass)) s.FtpPass = std::move(*plain);
  return withDefaults(std::move(s));
}

// Works on a copy, so the caller's password stays plain. If sealing fails, the function returns
// before writing and the file on disk is left alone.
Status saveAutomation(const AutomationSettings& settings) {
  AutomationSettings stored = withDefaults(settings);
  auto sealed = config::protectSecret(stored.FtpPass);
  if (!sealed) return sealed.error();
  stored.FtpPass = std::move(*sealed);
  return config::writeFileAtomic(automationConfigPath(), jsonDocument(toJson(stored)), kAutomationFileMode);
}

}  // namespace qrl::automation

// The automation settings (automation.json): when cycles run, what they push and where, normalised the
// same way when loaded and when saved. The FTP password is sealed at rest with the secret box.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_doc.h"

namespace qrl::automation {

inline constexpr std::int64_t kDefaultIntervalMin = 15;
inline constexpr std::int64_t kMinIntervalMin = 5;
inline constexpr std::int64_t kMinScrapeIntervalMin = 30;

struct AutomationSettings {
  bool Enabled = false;
  std::int64_t IntervalMin = kDefaultIntervalMin;
  std::string Format = "ip_port";
  bool AutoScrape = false;
  std::string FormatTemplate;
  bool ExportEnabled = false;
  std::string ExportPath;
  bool FtpEnabled = false;
  std::string FtpHost;
  std::string FtpUser;
  std::string FtpPass;
  std::string FtpPath;
  bool WebhookEnabled = false;
  std::string WebhookURL;

  bool operator==(const AutomationSettings&) const = default;
};

// Interval defaulted and raised to its floor (30 minutes with a fresh scrape, else 5); an empty format
// becomes "ip_port". No upper bound: the scheduler clamps what its timer cannot hold.
AutomationSettings withDefaults(AutomationSettings settings);

// Members in their stored order; `ftpPass` as held in memory (plain).
Json toJson(const AutomationSettings& settings);
// Decodes the members present; false when the value is not an object or a member has the wrong type.
bool settingsFromJson(const Json& value, AutomationSettings& out);

// Texts that go on an FTP command line or into every pushed line must not carry CR, LF or NUL, which
// would end the line early and start a command of the sender's choosing. Checked on save and at push.
Status checkFtpFields(const AutomationSettings& settings);
Status checkTemplate(std::string_view formatTemplate);
// A leading "~/" is the home folder; any other relative path is refused (a desktop program's working
// folder is not something its user chooses). An empty path stays empty.
Expected<std::filesystem::path> resolveExportPath(std::string_view path);
// Every field check above, for a save.
Status checkSettings(const AutomationSettings& settings);

std::filesystem::path automationConfigPath();
// Defaults when the file is missing or unreadable; an undecodable file is set aside as ".bad".
AutomationSettings loadAutomation();
// Written with permission 0600 and the password sealed; fails rather than store it in clear.
Status saveAutomation(const AutomationSettings& settings);

}  // namespace qrl::automation

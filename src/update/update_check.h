// Asks the maker's update manifest whether a newer version exists. Nothing is installed: the answer is
// shown as the update chip, and accepting it opens the download page in the user's browser.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_doc.h"

namespace qrl::update {

inline constexpr const char* kAppVersion = "0.1.14";
inline constexpr const char* kDefaultManifestURL = "https://api.quorrel.app/appcast.json";
inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr long kMaxUpdateRedirects = 4;
inline constexpr auto kUpdateCheckTimeout = std::chrono::seconds(12);
inline constexpr const char* kApplyUpdateMessage =
    "Automatic install is coming soon. Opening the download page to update manually.";

// "Quorrel/" and the application version: the User-Agent of requests to the maker's service.
std::string serviceUserAgent();

struct CheckUpdateResult {
  std::string Current = kAppVersion;
  std::string Latest;
  bool Available = false;
  std::string URL;
  std::string Notes;
  bool Mandatory = false;
  std::string Err;  // set when the check failed
};

Json checkUpdateResultToJson(const CheckUpdateResult& result);

// The manifest address: the settings' one, trimmed, when set; else the built-in one.
std::string manifestURL(std::string_view configured);

// Fetches and reads the manifest at `url`. Every failure ends up as the text in `Err`.
CheckUpdateResult checkForUpdate(const ContextPtr& parent, const std::string& url);

// Reads a manifest body (`Current` is the application version).
CheckUpdateResult readManifest(std::string_view body);

// Only web pages are handed to the browser: an http or https URL without spaces or control characters.
bool isBrowsableURL(std::string_view url);

// What accepting an update does: the page to open (empty when the check failed or its address is not a
// web page) and the message to show.
struct ApplyUpdateAnswer {
  std::string url;
  std::string message = kApplyUpdateMessage;
};
ApplyUpdateAnswer applyUpdateAnswer(const CheckUpdateResult& checked, std::string_view manifest);

}  // namespace qrl::update

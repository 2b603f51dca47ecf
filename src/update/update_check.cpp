/*
 * Fetches the update manifest and turns it, or whatever went wrong, into a `CheckUpdateResult`.
 * `checkForUpdate` gets the body and passes it to `readManifest`, which checks the fields and
 * compares the versions; `applyUpdateAnswer` then picks the page to open from that result. Nothing
 * here keeps state between calls. Failures travel as text in `Err`, so that field has to be looked
 * at before the others are relied on.
 */
#include "update/update_check.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/untrusted_json.h"
#include "net/http_client.h"
#include "update/version.h"

namespace qrl::update {

std::string serviceUserAgent() {
  return std::string("Quorrel/") + kAppVersion;
}

Json checkUpdateResultToJson(const CheckUpdateResult& result) {
  Json out = Json::object();
  out["current"] = result.Current;
  out["latest"] = result.Latest;
  out["available"] = result.Available;
  // The address, the notes and the error are left out when empty, while the other members are
  // written every time, so a reader has to cope with these three keys missing.
  if (!result.URL.empty()) out["url"] = result.URL;
  if (!result.Notes.empty()) out["notes"] = result.Notes;
  out["mandatory"] = result.Mandatory;
  if (!result.Err.empty()) out["err"] = result.Err;
  return out;
}

std::string manifestURL(std::string_view configured) {
  const std::string_view trimmed = trimSpace(configured);
  return trimmed.empty() ? std::string(kDefaultManifestURL) : std::string(trimmed);
}

CheckUpdateResult readManifest(std::string_view body) {
  CheckUpdateResult result;
  auto parsed = parseUntrustedJson(body);
  if (!parsed) {
    result.Err = errorf("update check: bad manifest: %w", {parsed.error()}).message();
    return result;
  }
  const Json doc = orderedFromSorted(*parsed);
  JsonFieldReader reader(doc);
  // Read into locals and copied to the result only after the check below, so a manifest with one
  // bad field leaves no half-filled answer behind.
  std::string version;
  std::string url;
  std::string notes;
  bool mandatory = false;
  reader.read("version", version);
  reader.read("url", url);
  reader.read("notes", notes);
  reader.read("mandatory", mandatory);
  if (!reader.isObject() || reader.failed()) {
    const std::string why = reader.isObject() ? reader.failure() : "not a JSON object";
    result.Err = formatf("update check: bad manifest: %s", {why});
    return result;
  }
  result.Latest = std::string(trimSpace(version));
  // A version made of spaces trims to nothing and is refused like a missing one.
  if (result.Latest.empty()) {
    result.Err = "update check: manifest missing version";
    result.Latest.clear();
    return result;
  }
  result.URL = std::string(trimSpace(url));
  result.Notes = std::string(trimSpace(notes));
  result.Mandatory = mandatory;
  // `Current` still holds its default, the running version. A version text that cannot be parsed,
  // such as "latest", is no error here: `Available` just stays false.
  result.Available = isNewerVersion(result.Latest, result.Current);
  return result;
}

CheckUpdateResult checkForUpdate(const ContextPtr& parent, const std::string& url) {
  const ContextPtr ctx = Context::withTimeout(parent, kUpdateCheckTimeout);
  net::HttpRequest request;
  request.url = url;
  request.setHeader("User-Agent", serviceUserAgent());
  request.setHeader("Accept", "application/json");
  net::HttpOptions options;
  options.timeout = kUpdateCheckTimeout;
  options.maxRedirects = kMaxUpdateRedirects;
  options.maxBodyBytes = kMaxManifestBytes;
  // The address may be one the user wrote into the settings file, and a redirect may point anywhere.
  options.addressRule = net::AddressRule::kPublicOnly;
  auto response = net::httpDo(ctx, request, options);
  CheckUpdateResult result;
  if (!response) {
    result.Err = errorf("update check: %w", {response.error()}).message();
    return result;
  }
  if (response->status < 200 || response->status > 299) {
    result.Err = formatf("update check: status %d", {static_cast<std::int64_t>(response->status)});
    return result;
  }
  return readManifest(response->body);
}

bool isBrowsableURL(std::string_view url) {
  const std::string lower = toLowerAscii(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  const std::size_t schemeEnd = url.find("://") + 3;
  if (url.size() <= schemeEnd) return false;
  for (const char c : url) {
    // Without the cast, bytes above 0x7f would be negative where char is signed, and an address
    // with non-ASCII letters would be refused as if it held control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

ApplyUpdateAnswer applyUpdateAnswer(const CheckUpdateResult& checked, std::string_view manifest) {
  ApplyUpdateAnswer answer;
  // A failed check has no download page; the manifest address itself is a JSON document, not a page.
  if (!checked.Err.empty()) return answer;
  const std::string target = checked.URL.empty() ? std::string(manifest) : checked.URL;
  if (isBrowsableURL(target)) answer.url = target;
  return answer;
}

}  // namespace qrl::update

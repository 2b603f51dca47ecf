/*
 * Reports a finished catalogue scan to a web service in the background, with a marker file that
 * limits the number of attempts across runs. `report` spends an attempt, builds the address and
 * the JSON body on the caller's thread and hands both to `send` on a task; `send` checks the
 * address, posts, and marks the file as sent when the reply is accepted. Both change the marker by
 * reading and rewriting it, so both take `markerMu_`, which is not held during the request. The
 * clock, resolver, sender and device id come from the options, and the constructor fills in those
 * left empty.
 */
#include "update/first_scan.h"

#include <sodium.h>
#include <unistd.h>

#include <array>

#include "base/strings.h"
#include "base/untrusted_json.h"
#include "config/storage.h"
#include "net/http_client.h"
#include "net/public_address.h"
#include "update/update_check.h"

namespace qrl::update {

namespace {

std::string hexOf(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string hostName() {
  std::array<char, 256> buffer{};
  // The buffer starts zeroed and gethostname is offered one byte less than its size, so the last
  // byte stays zero and the text below ends even if a long name was cut without a terminator. On
  // failure the name is empty and the device id rests on its other parts.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data());
}

// At most `limit` bytes, ending before a character that would not fit whole.
std::string cutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t n = limit;
  // text[n] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // lies inside a character and moves back: with a limit of 4 and "abcé", whose last letter takes
  // two bytes, text[4] is a continuation byte and n falls to 3, leaving "abc".
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  return std::string(text.substr(0, n));
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern is found at any position, so the loop would go on inserting `with` without
  // end.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string deviceIdFor(std::string_view host, std::string_view userConfigFolder) {
  // A change to this text, its separators or the order of its parts gives every device a new id.
  // Case and outer spaces of the host name have no effect, while the folder below goes in exactly
  // as given.
  std::string input = toLowerAscii(trimSpace(host));
  input += "|";
  input += kOsName;
  input += "|";
  input += kArchName;
  if (!userConfigFolder.empty()) {
    input += "|";
    input += userConfigFolder;
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // The digest has 32 bytes and so 64 digits; the id keeps the digits of the first 16 bytes.
  return hexOf(digest.data(), digest.size()).substr(0, 32);
}

std::string deviceId() {
  // The user's configuration folder, not the program's folder inside it.
  return deviceIdFor(hostName(), config::configDir().parent_path().string());
}

Marker readMarker(const std::filesystem::path& path) {
  Marker marker;
  const bool read = config::readConfig(path, [&marker](const Json& doc) {
    JsonFieldReader reader(doc);
    reader.read("sent", marker.sent);
    reader.read("attempts", marker.attempts);
    reader.read("at", marker.at);
    return reader.isObject() && !reader.failed();
  });
  // Fields read before the failure may already be in `marker`, so a fresh one is returned instead
  // of a half-filled one.
  if (!read) return Marker{};
  return marker;
}

Status writeMarker(const std::filesystem::path& path, const Marker& marker) {
  Json doc = Json::object();
  doc["sent"] = marker.sent;
  doc["attempts"] = marker.attempts;
  doc["at"] = marker.at;
  // The error code keeps create_directories from throwing. It is not looked at: the status of the
  // write below is what the caller gets.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return config::writeFileAtomic(path, jsonCompact(doc), config::kPrivateMode);
}

std::string reportedCatalogueError(std::string_view text, std::string_view configuredCatalogueURL,
                                   std::string_view builtinCatalogueURL) {
  std::string out(trimSpace(text));
  const std::string_view configured = trimSpace(configuredCatalogueURL);
  if (!configured.empty() && configured != builtinCatalogueURL) {
    replaceAll(out, configured, kCustomCatalogueURLPlaceholder);
  }
  // Cut after the replacement. The other way round, a configured address could lose its end, no
  // longer match, and stay in the text in part.
  return cutAtCharacter(out, kMaxCatalogueErrorBytes);
}

Json reportPayload(const std::string& id, std::int64_t attempt, const ScanFacts& facts,
                   std::chrono::system_clock::time_point now) {
  std::int64_t seconds = 0;
  // An unset start is the epoch, and subtracting it would report the whole time since 1970 as the
  // duration. The floor of 0 covers a system clock that was set back during the scan; parts of a
  // second are dropped, so 12.9 becomes 12.
  if (facts.startedAt != std::chrono::system_clock::time_point{}) {
    seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - facts.startedAt).count());
  }
  Json out = Json::object();
  out["device_id"] = id;
  out["version"] = kAppVersion;
  out["os"] = kOsName;
  out["attempt"] = attempt;
  // Copied as it stands: replacing the address and cutting the length happen in
  // `reportedCatalogueError`, which is not called here.
  out["artifact_err"] = facts.catalogueError;
  out["sources"] = facts.sources;
  out["sources_ok"] = facts.sourcesOk;
  out["scraped"] = facts.scraped;
  out["tested"] = facts.tested;
  out["alive"] = facts.alive;
  out["public_ip"] = facts.publicIP;
  out["stopped"] = facts.stopped;
  out["seconds"] = seconds;
  out["prior_data"] = facts.priorData;
  return out;
}

std::string joinServiceURL(std::string_view base, std::string_view path) {
  // Slashes at the seam are dropped on both sides before one is put back, so "base//" and "/a"
  // give "base/a". An empty path still leaves the slash at the end.
  while (base.ends_with('/'))
    base.remove_suffix(1);
  while (path.starts_with('/'))
    path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

bool postReport(const ContextPtr& parent, const std::string& url, const std::string& body) {
  // Derived from the caller's context, which `send` sets to `life_`; that is how `cancel` reaches
  // a request under way.
  const ContextPtr ctx = Context::withTimeout(parent, kReportTimeout);
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.setHeader("Content-Type", "application/json");
  request.setHeader("User-Agent", serviceUserAgent());
  net::HttpOptions options;
  options.timeout = kReportTimeout;
  options.maxRedirects = kMaxReportRedirects;
  options.httpsOnly = true;
  options.addressRule = net::AddressRule::kPublicOnly;
  options.maxBodyBytes = kMaxReportReplyBytes;
  auto response = net::httpDo(ctx, request, options);
  // A reply cut off at the size limit counts as not accepted, whatever its status.
  if (!response || response->status < 200 || response->status > 299 || response->truncated) return false;
  auto reply = parseUntrustedJson(response->body);
  if (!reply || !reply->is_object()) return false;
  const auto ok = reply->find("ok");
  // The value must be a real boolean: {"ok":1} and {"ok":"true"} count as not accepted.
  return ok != reply->end() && ok->is_boolean() && ok->get<bool>();
}

FirstScanReporter::FirstScanReporter(ReporterOptions options)
    : options_(std::move(options)), life_(Context::withCancel(Context::background())) {
  if (!options_.send) options_.send = postReport;
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.deviceId) options_.deviceId = [] { return deviceId(); };
  if (!options_.resolver) options_.resolver = net::systemResolver();
}

FirstScanReporter::~FirstScanReporter() {
  // Cancelling first means that joining `tasks_` need not wait out a request, which may take up to
  // 12 seconds.
  cancel();
}

void FirstScanReporter::cancel() {
  life_->cancel();
}

bool FirstScanReporter::waitIdle(Clock::duration timeout) {
  // Waits on the background context, not on `life_`, so that a cancelled reporter can still wait
  // for its task to end.
  return tasks_.waitIdle(Context::background(), timeout);
}

std::filesystem::path FirstScanReporter::markerPath() const {
  return options_.markerPath.empty() ? config::configDir() / kMarkerFileName : options_.markerPath;
}

void FirstScanReporter::report(const ScanFacts& facts) {
  // A scan that ends while the program shuts down starts no report, so it spends no attempt.
  if (life_->done()) return;
  std::int64_t attempt = 0;
  {
    // Held from the read to the write, so two reports at the same time cannot both start from the
    // same count.
    const std::lock_guard<std::mutex> lock(markerMu_);
    if (acceptedHere_ || startedHere_ >= kMaxReportAttempts) return;
    // Read from disk on each call, so attempts of earlier runs count: with 2 in the file, one
    // report is left and it goes out as attempt 3.
    Marker marker = readMarker(markerPath());
    if (marker.sent || marker.attempts >= kMaxReportAttempts) return;
    // Counted before anything is sent, so an attempt that never arrives still counts.
    marker.sent = false;
    marker.attempts += 1;
    (void)writeMarker(markerPath(), marker);
    ++startedHere_;
    attempt = marker.attempts;
  }
  const std::string url = joinServiceURL(options_.baseURL, kReportPath);
  // Turned into text before the task starts, so `facts` need not outlive this call.
  const std::string body = jsonCompact(reportPayload(options_.deviceId(), attempt, facts, options_.now()));
  // If no thread can be started the report is simply not sent; the attempt stays counted.
  (void)tasks_.spawn([this, url, body] { send(url, body); });
}

void FirstScanReporter::send(std::string url, std::string body) {
  // The reporter may have been cancelled between the spawn and this point.
  if (life_->done()) return;
  if (!toLowerAscii(std::string_view(url).substr(0, 8)).starts_with("https://")) return;
  if (!net::validatePublicURL(url, options_.resolver)) return;
  if (!options_.send(life_, url, body)) return;
  const std::lock_guard<std::mutex> lock(markerMu_);
  // Set before the marker is written, so the acceptance holds for this process even if that write
  // fails.
  acceptedHere_ = true;
  // Read again, not carried over from `report`: another report may have raised `attempts` while
  // this request ran, and an older copy would undo that.
  Marker marker = readMarker(markerPath());
  marker.sent = true;
  marker.at = std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
  (void)writeMarker(markerPath(), marker);
}

}  // namespace qrl::update

/*
 * Delivers a text to a local file or to a webhook, and cuts a URL down to what a message may show.
 * Both deliveries stop at the first failure and return it as a Status. The webhook path normalises
 * and parses the URL, checks the host, and only then builds and sends the request and judges its
 * status. Errors from the parser and the HTTP client pass through the scrubbing helper, which uses
 * the same redaction that callers can use.
 */
#include "automation/sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/outbound_policy.h"
#include "net/public_address.h"
#include "net/url.h"

namespace qrl::automation {
namespace {

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains `what` is not
  // matched again: "a" to "aa" ends after one step. An empty `what` would match everywhere, hence
  // the early return.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Removes every form of the URL (as typed, normalised, quoted) from a message.
std::string scrubbed(std::string message, std::string_view typed, std::string_view normalized) {
  const std::string safe = redactURL(normalized);
  // The normalised form goes first: where the typed text is a part of it, replacing that part
  // first would break up the longer match.
  for (std::string_view form : {normalized, typed}) {
    // Quoting an empty form gives two quote marks, which could match unrelated text in the
    // message.
    if (form.empty()) continue;
    // The quoted form differs from the bare one when quoting escapes a character, so searching for
    // the bare form alone would miss it.
    message = replaceAll(std::move(message), quote(form), quote(safe));
    message = replaceAll(std::move(message), form, safe);
  }
  return message;
}

}  // namespace

std::string redactURL(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authorityStart = scheme + 3;
  // The authority is cut off first, so that an '@' in the path or query is not taken for the end
  // of the user part.
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // Cutting at the last '@' drops a user part that itself holds one: "a@b@host" leaves "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string out = std::string(url.substr(0, authorityStart)) + std::string(authority);
  if (authorityEnd < url.size()) out += "/\xe2\x80\xa6";
  return out;
}

Status autoExportFile(std::string_view text, const AutomationSettings& settings) {
  if (trimSpace(settings.ExportPath).empty()) return Error("no export path set");
  auto path = resolveExportPath(settings.ExportPath);
  if (!path) return path.error();
  if (path->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    // Not reported by itself: the write below says what went wrong.
  }
  // An existing file is emptied here, before the first byte is written, and keeps its permissions;
  // 0644, less the umask, applies to a newly created one.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errorf("open %s: %s", {path->string(), errnoText(errno)});
  std::size_t written = 0;
  // One write may take fewer bytes than asked, so the rest is offered again from `written`. An
  // empty text skips the loop and leaves an empty file.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before closing, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return errorf("write %s: %s", {path->string(), errnoText(err)});
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return errorf("close %s: %s", {path->string(), errnoText(errno)});
  return {};
}

Status webhookPush(const ContextPtr& ctx, std::string_view text, const AutomationSettings& settings,
                   const WebhookOptions& options) {
  const std::string url = net::normalizeTargetURL(settings.WebhookURL);
  if (url.empty()) return Error("no webhook url set");
  const net::Resolver& resolver = options.resolver ? options.resolver : net::systemResolver();

  auto parsed = net::parseUrl(url);
  if (!parsed)
    return Error(scrubbed(errorf("invalid url: %w", {parsed.error()}).message(), settings.WebhookURL, url));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return errorf("unsupported scheme %q", {parsed->scheme});
  }
  const std::string host = parsed->hostname();
  if (host.empty()) return Error("missing host");
  // The rule on the typed host up front; the connection itself is checked again when it is opened.
  const auto port = parseInt(parsed->port());
  // A port outside 1 to 65535 is checked as the scheme's default: 0 with https counts as 443.
  const std::uint16_t portNumber = port && *port > 0 && *port <= 65535
                                       ? static_cast<std::uint16_t>(*port)
                                       : (parsed->scheme == "https" ? 443 : 80);
  if (const auto literal = net::IpAddress::parse(host)) {
    if (!net::connectAllowed(net::AddressRule::kPublicOnly, *literal, portNumber)) {
      return errorf("refusing private/loopback host %s", {host});
    }
  } else {
    // Names for this machine are refused by their text, in upper or lower case, before the
    // resolver is asked.
    const std::string lower = toLowerAscii(host);
    if (lower == "localhost" || lower.ends_with(".localhost"))
      return errorf("refusing loopback host %s", {host});
    // One refused address refuses the host, even when its other addresses are public, since the
    // connection might pick either.
    for (const net::IpAddress& address : resolver(host)) {
      if (!net::connectAllowed(net::AddressRule::kPublicOnly, address, portNumber)) {
        return errorf("refusing host %s (resolves to private/loopback %s)", {host, address.toString()});
      }
    }
  }

  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::string(text);
  request.setHeader("Content-Type", "text/plain; charset=utf-8");
  request.setHeader("User-Agent", kUserAgent);
  net::HttpOptions http;
  http.timeout = options.timeout;
  http.maxRedirects = 0;
  http.maxBodyBytes = 0;
  // The name may resolve differently when the connection is made, so the rule is handed on as
  // well.
  http.addressRule = net::AddressRule::kPublicOnly;
  // The reply's body is not wanted: end the transfer as soon as it starts.
  http.onBody = [](std::string_view, const net::HttpResponse&) { return false; };
  auto response = net::httpDo(ctx, request, http);
  if (!response) return Error(scrubbed(response.error().message(), settings.WebhookURL, url));
  if (response->status < 200 || response->status > 299) return errorf("status %d", {response->status});
  return {};
}

}  // namespace qrl::automation

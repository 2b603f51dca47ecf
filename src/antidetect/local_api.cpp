#include "antidetect/local_api.h"

#include "antidetect/tools.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/untrusted_json.h"
#include "net/http_client.h"

namespace qrl::antidetect {
namespace {

net::HttpOptions localOptions() {
  net::HttpOptions options;
  options.timeout = kRequestTimeout;
  options.maxRedirects = 0;
  options.maxBodyBytes = kMaxReplyBytes;
  options.addressRule = net::AddressRule::kLoopbackOnly;
  options.abandonStalledLookup = true;
  // Each detection and push goes by the name's answer of the moment, on whichever worker it runs.
  options.freshLookup = true;
  return options;
}

// The `code` member of an answer object; none when the answer is anything else.
std::optional<std::int64_t> replyCode(const SortedJson& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("code");
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

bool statusReplyOk(long httpStatus, std::string_view body, bool truncated) {
  if (httpStatus != 200 || truncated) return false;
  const auto reply = parseUntrustedJson(body);
  if (!reply) return false;
  const auto code = replyCode(*reply);
  return code && *code == 0;
}

Status createReplyStatus(long httpStatus, std::string_view body, bool truncated) {
  const auto reply = truncated ? Expected<SortedJson>(Error("cut")) : parseUntrustedJson(body);
  const auto code = reply ? replyCode(*reply) : std::nullopt;
  if (!code) return errorf("bad response (%d)", {httpStatus});
  if (*code == 0) return {};
  std::string msg;
  if (const auto it = reply->find("msg"); it != reply->end() && it->is_string())
    msg = std::string(trimSpace(it->get<std::string>()));
  if (!msg.empty()) return Error(msg);
  return errorf("code %d", {*code});
}

bool adsPowerReady(const ContextPtr& ctx, const std::string& base) {
  net::HttpRequest request;
  request.url = base + "/status";
  auto response = net::httpDo(ctx, request, localOptions());
  return response && statusReplyOk(response->status, response->body, response->truncated);
}

Status createAdsPowerProfile(const ContextPtr& ctx, const std::string& base, const scrape::Proxy& proxy) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/v1/user/create";
  request.setHeader("Content-Type", "application/json");
  request.body = jsonCompact(profileCreateBody(proxy));
  auto response = net::httpDo(ctx, request, localOptions());
  if (!response) return response.error();
  return createReplyStatus(response->status, response->body, response->truncated);
}

bool answersHttp(const ContextPtr& ctx, const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  net::HttpOptions options = localOptions();
  // Only the answer's existence matters: the body is not read at all.
  options.onBody = [](std::string_view, const net::HttpResponse&) { return false; };
  auto response = net::httpDo(ctx, request, options);
  return response.ok() && response->status > 0;
}

}  // namespace qrl::antidetect

// Delivery to a local file and to a webhook, and the redaction of webhook addresses in what the user
// is shown.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "automation/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "net/resolver.h"

namespace qrl::automation {

inline constexpr const char* kUserAgent = "Quorrel/0.1";

// Writes `text` as the whole file at `exportPath` (parents made 0755, file 0644), directly.
Status autoExportFile(std::string_view text, const AutomationSettings& settings);

struct WebhookOptions {
  std::chrono::milliseconds timeout{20000};  // the whole exchange
  net::Resolver resolver;                    // default: the system resolver
};

// POSTs `text` to `webhookURL`. Redirects are not followed: a 3xx fails as "status %d" like any other
// status outside 2xx. Every connection is held to the public-address rule. Errors never show the URL's
// user, path or query, which commonly carry the hook's token.
Status webhookPush(const ContextPtr& ctx, std::string_view text, const AutomationSettings& settings,
                   const WebhookOptions& options = {});

// "scheme://host[:port]" of a URL, with "/…" when anything followed; the text unchanged when it has no
// "://". What a warning may show of a webhook address.
std::string redactURL(std::string_view url);

}  // namespace qrl::automation

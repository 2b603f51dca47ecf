// How much a proxy reveals about its user, judged from what a header-echo service received through it.
#pragma once

#include <string>
#include <string_view>

#include "prober/echo_answer.h"

namespace qrl::prober {

// Whether the body shows `address` (this machine's public address) as an address of its own.
bool bodyRevealsIP(std::string_view body, std::string_view address);

// The verdict for what the echo received through the proxy: "transparent" when it shows `publicIP`
// (when known), "anonymous" when it shows a header only proxies add, otherwise "elite".
std::string anonymityOf(std::string_view body, const std::string& publicIP);

// Where an echo request goes for a proxy tested with `protocol`: HTTP proxies get plain http so that
// the headers they add reach the echo (inside a CONNECT tunnel they could add none).
std::string echoURLFor(const std::string& endpoint, const std::string& protocol);

}  // namespace qrl::prober

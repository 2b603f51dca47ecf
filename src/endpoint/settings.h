// The endpoint's persisted settings (endpoint.json): listen port, rotation mode and rotation interval,
// normalised the same way when loaded, saved and when an endpoint is created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_doc.h"

namespace qrl::endpoint {

inline constexpr std::int64_t kDefaultPort = 8899;
inline constexpr std::int64_t kDefaultRotateMin = 10;
inline constexpr std::int64_t kMaxRotateMin = 1440;

struct EndpointSettings {
  std::int64_t Port = kDefaultPort;
  std::string Mode = "random";
  std::int64_t RotateMin = kDefaultRotateMin;

  bool operator==(const EndpointSettings&) const = default;
};

// "random", "roundrobin", "rotateN" and "sticky" are kept exactly; anything else becomes "random".
std::string normalizeMode(std::string_view mode);
std::int64_t normalizePort(std::int64_t port);
std::int64_t normalizeRotateMin(std::int64_t minutes);
EndpointSettings normalized(EndpointSettings settings);

// {"port", "mode", "rotateMin"} in that order.
Json toJson(const EndpointSettings& settings);
// Decodes the members present; false when the value is not an object or a member has the wrong type.
bool settingsFromJson(const Json& value, EndpointSettings& out);

std::filesystem::path endpointConfigPath();
// Defaults when the file is missing or unreadable; an undecodable file is set aside as ".bad".
EndpointSettings loadEndpointSettings();
Status saveEndpointSettings(const EndpointSettings& settings);

}  // namespace qrl::endpoint

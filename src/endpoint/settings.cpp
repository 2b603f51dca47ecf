/*
 * Brings endpoint settings into their permitted ranges and converts them to and from the JSON
 * document on disk. Loading and saving both pass through normalized, so out-of-range values in an
 * edited file are replaced before use.
 */
#include "endpoint/settings.h"

#include "config/storage.h"

namespace qrl::endpoint {

std::string normalizeMode(std::string_view mode) {
  if (mode == "random" || mode == "roundrobin" || mode == "rotateN" || mode == "sticky")
    return std::string(mode);
  return "random";
}

std::int64_t normalizePort(std::int64_t port) {
  // Ports outside the range fall back to the default instead of being clamped: 0 and 70000 both
  // give 8899.
  return (port < 1 || port > 65535) ? kDefaultPort : port;
}

std::int64_t normalizeRotateMin(std::int64_t minutes) {
  // Too small falls back to the default, too large is clamped: 0 gives 10, 2000 gives 1440.
  if (minutes <= 0) return kDefaultRotateMin;
  return minutes > kMaxRotateMin ? kMaxRotateMin : minutes;
}

EndpointSettings normalized(EndpointSettings settings) {
  settings.Port = normalizePort(settings.Port);
  settings.Mode = normalizeMode(settings.Mode);
  settings.RotateMin = normalizeRotateMin(settings.RotateMin);
  return settings;
}

Json toJson(const EndpointSettings& settings) {
  Json j = Json::object();
  j["port"] = settings.Port;
  j["mode"] = settings.Mode;
  j["rotateMin"] = settings.RotateMin;
  return j;
}

bool settingsFromJson(const Json& value, EndpointSettings& out) {
  JsonFieldReader reader(value);
  if (!reader.isObject()) return false;
  reader.read("port", out.Port);
  reader.read("mode", out.Mode);
  reader.read("rotateMin", out.RotateMin);
  return !reader.failed();
}

std::filesystem::path endpointConfigPath() {
  return config::configDir() / "endpoint.json";
}

EndpointSettings loadEndpointSettings() {
  EndpointSettings settings;
  config::readConfig(endpointConfigPath(), [&settings](const Json& doc) {
    // Decoding into a separate object leaves the defaults untouched when a document fails after
    // some members were already read.
    EndpointSettings decoded;
    if (!settingsFromJson(doc, decoded)) return false;
    settings = decoded;
    return true;
  });
  return normalized(std::move(settings));
}

Status saveEndpointSettings(const EndpointSettings& settings) {
  return config::writeFileAtomic(endpointConfigPath(), jsonDocument(toJson(normalized(settings))),
                                 config::kDocumentMode);
}

}  // namespace qrl::endpoint

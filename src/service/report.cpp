#include "service/report.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "base/untrusted_json.h"

namespace qrl::service {
namespace {

// A report is one flat object; the depth leaves room for unknown members a later version of the
// program may add without letting anyone nest deeper than a report ever needs.
constexpr std::size_t kMaxReportDepth = 8;

Error fault(const std::string& text) {
  return Error("report: " + text);
}

std::string named(const char* key) {
  return std::string("\"") + key + "\"";
}

// The members are read in a fixed order, so the first fault named is the same for the same body.
class ReportReader {
 public:
  explicit ReportReader(const SortedJson& object) : object_(object) {}

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

  void text(const char* key, std::string& out) {
    const SortedJson* v = member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(named(key) + " is not a string");
    out = v->get_ref<const std::string&>();
  }

  // Counts and durations: whole, non-negative and within int64. A bool or a fraction is a different
  // value than the sender meant, so it is refused rather than converted.
  void count(const char* key, std::int64_t& out) {
    const SortedJson* v = member(key);
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(named(key) + " is out of range");
      }
      out = static_cast<std::int64_t>(u);
      return;
    }
    if (v->is_number_integer()) {
      const auto i = v->get<std::int64_t>();
      if (i < 0) return fail(named(key) + " is negative");
      out = i;
      return;
    }
    fail(named(key) + " is not an integer");
  }

  void flag(const char* key, bool& out) {
    const SortedJson* v = member(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(named(key) + " is not true or false");
    out = v->get<bool>();
  }

  void deviceId(std::string& out) {
    std::string id;
    text("device_id", id);
    if (failed_) return;
    bool hex = id.size() == 32;
    for (char c : id)
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) return fail("\"device_id\" is not 32 lower-case hexadecimal characters");
    out = std::move(id);
  }

 private:
  // Null is what a sender writes for a value it does not have, which is the same as leaving it out.
  const SortedJson* member(const char* key) {
    if (failed_) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
      fail("missing " + named(key));
      return nullptr;
    }
    return &*it;
  }

  void fail(std::string text) {
    if (failed_) return;
    failed_ = true;
    error_ = fault(text);
  }

  const SortedJson& object_;
  bool failed_ = false;
  Error error_;
};

}  // namespace

Expected<FirstScanReport> decodeReport(std::string_view body) {
  try {
    Expected<SortedJson> doc =
        parseUntrustedJson(body, JsonLimits{.maxBytes = kMaxReportBytes, .maxDepth = kMaxReportDepth});
    if (!doc.ok()) return fault(doc.error().message());
    if (!doc->is_object()) return fault("not a JSON object");

    FirstScanReport r;
    ReportReader in(*doc);
    in.deviceId(r.deviceId);
    in.text("version", r.version);
    in.text("os", r.os);
    in.count("attempt", r.attempt);
    in.text("artifact_err", r.artifactErr);
    in.count("sources", r.sources);
    in.count("sources_ok", r.sourcesOk);
    in.count("scraped", r.scraped);
    in.count("tested", r.tested);
    in.count("alive", r.alive);
    in.flag("public_ip", r.publicIp);
    in.flag("stopped", r.stopped);
    in.count("seconds", r.seconds);
    in.flag("prior_data", r.priorData);
    if (in.failed()) return in.error();
    return r;
  } catch (const std::exception& e) {
    // Only an allocation failure can get here; the body is refused like any other it cannot read.
    return fault(std::string("cannot decode: ") + e.what());
  }
}

}  // namespace qrl::service

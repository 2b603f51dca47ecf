// Taking the current scan's results out of the application: saved to a file or put on the clipboard.
#include "app/app.h"
#include "app/method_args.h"
#include "base/format.h"
#include "config/storage.h"
#include "export/export_filter.h"
#include "export/formats.h"

namespace qrl::app {
namespace {

constexpr const char* kNothingToExport = "nothing to export yet";

struct ExportArgs {
  std::string format;
  exporting::ExportFilter filter;
};

Expected<ExportArgs> exportArgs(const Json& args, const char* method) {
  auto format = textArg(args, 0, method);
  if (!format) return format.error();
  ExportArgs out;
  out.format = std::move(*format);
  if (!exporting::exportFilterFromJson(args.size() > 1 ? args[1] : Json(), out.filter))
    return errorf("%s: invalid filter", {method});
  return out;
}

const char* extensionFor(const std::string& format) {
  if (format == "csv") return "csv";
  if (format == "json") return "json";
  return "txt";
}

}  // namespace

std::vector<prober::Result> App::snapshot(const exporting::ExportFilter& filter) const {
  return scans_.results([&filter](const prober::Result& r) { return filter.match(r); });
}

void App::registerExportMethods() {
  registerMethod("Export", [this](const Json& args) -> Expected<Json> {
    auto request = exportArgs(args, "Export");
    if (!request) return request.error();
    const auto results = snapshot(request->filter);
    if (results.empty()) return Error(kNothingToExport);
    const std::string proposed = std::string("proxies.") + extensionFor(request->format);
    const auto path = ctxSnapshot().shell->saveFileDialog("Export proxies", proposed);
    if (!path || path->empty()) return Json("");
    const std::string text = exporting::formatResultsT(results, request->format, "");
    using std::filesystem::perms;
    const perms mode = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    if (Status written = config::writeFileAtomic(*path, text, mode); !written) return written.error();
    return Json(*path);
  });
  registerMethod("CopyFiltered", [this](const Json& args) -> Expected<Json> {
    auto request = exportArgs(args, "CopyFiltered");
    if (!request) return request.error();
    const auto results = snapshot(request->filter);
    if (results.empty()) return Error(kNothingToExport);
    ctxSnapshot().shell->setClipboardText(exporting::formatResultsT(results, request->format, ""));
    return Json(results.size());
  });
}

}  // namespace qrl::app

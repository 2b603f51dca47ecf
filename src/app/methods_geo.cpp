// Bound methods of the extended geolocation databases, and the handle each batch of tests opens.
#include "app/app.h"
#include "config/storage.h"
#include "geo/download.h"
#include "geo/geo_db.h"

namespace qrl::app {

geo::DB App::openGeo() const {
  auto db = geo::DB::OpenBundled();
  if (!db) return geo::DB();
  auto dir = geo::ExtendedDir(config::configDir());
  if (!dir) return std::move(*db);
  const geo::ExtendedFiles usable = geo::ExtendedStatus(*dir);
  // A file that does not open is simply not used: the batch still gets what the others know.
  if (usable.asn) (void)db->AttachASN(*dir / geo::kASNFile);
  if (usable.city) (void)db->AttachCity(*dir / geo::kCityFile);
  return std::move(*db);
}

void App::registerGeoMethods() {
  registerMethod("GeoExtendedStatus", [](const Json&) -> Expected<Json> {
    auto dir = geo::ExtendedDir(config::configDir());
    const geo::ExtendedFiles usable = dir ? geo::ExtendedStatus(*dir) : geo::ExtendedFiles{};
    return Json{{"asn", usable.asn}, {"city", usable.city}};
  });

  registerMethod("DownloadGeoExtended", [this](const Json&) -> Expected<Json> {
    auto dir = geo::ExtendedDir(config::configDir());
    if (!dir) return dir.error();
    const ContextPtr token = ctxSnapshot().ctx;
    emit("geo:download", Json{{"phase", "start"}});
    const Status result = geo::DownloadExtended(
        token, *dir,
        [this](std::int64_t done, std::int64_t total) {
          emit("geo:download", Json{{"done", done}, {"phase", "progress"}, {"total", total}});
        },
        geoDownload_);
    if (!result) {
      emit("geo:download", Json{{"err", result.error().message()}, {"phase", "error"}});
      return result.error();
    }
    emit("geo:download", Json{{"phase", "done"}});
    return Json();
  });
}

}  // namespace qrl::app

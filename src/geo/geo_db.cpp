/*
 * Turns an address text into location texts by asking up to three open database readers, and looks
 * after the folder that holds the downloaded files. The country reader is the base: without it,
 * attaching does nothing and lookups return empty texts. Lookup parses the address once and fills
 * its fields from each reader independently, so a database without a record blanks its own fields
 * and no others. Attaching and closing change the readers without a lock, so neither may overlap a
 * lookup on the same handle.
 */
#include "geo/geo_db.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "net/ip_address.h"
#include "shell/embedded.h"

namespace qrl::embedded {
extern const EmbeddedFile qrl_geo_country_data_table[];
extern const std::size_t qrl_geo_country_data_count;
}  // namespace qrl::embedded

namespace qrl::geo {
namespace {

namespace fs = std::filesystem;

std::string_view embeddedFile(std::string_view name) {
  for (std::size_t i = 0; i < embedded::qrl_geo_country_data_count; ++i) {
    const auto& file = embedded::qrl_geo_country_data_table[i];
    if (name == file.path) return file.bytes();
  }
  return {};
}

// Copies the text, so a Location does not depend on the reader staying open; an error and a
// missing entry both come back as an empty string.
std::string stringAt(const mmdb::Reader& r, const mmdb::Record& rec,
                     std::initializer_list<mmdb::PathStep> path) {
  auto s = r.findString(rec, path);
  if (!s.ok() || !*s) return {};
  return std::string(**s);
}

std::optional<std::uint64_t> unsignedAt(const mmdb::Reader& r, const mmdb::Record& rec,
                                        std::initializer_list<mmdb::PathStep> path) {
  auto v = r.find(rec, path);
  if (!v.ok() || !*v) return std::nullopt;
  const mmdb::Type t = (*v)->type;
  // The type has to be checked because the decoder also fills uint for booleans and 128-bit
  // integers.
  if (t != mmdb::Type::kUint16 && t != mmdb::Type::kUint32 && t != mmdb::Type::kUint64) return std::nullopt;
  return (*v)->uint;
}

// The record of an address in one database, when there is one; a corrupt file finds nothing.
std::optional<mmdb::Record> recordOf(const mmdb::Reader& r, const net::IpAddress& addr) {
  auto rec = r.lookup(addr);
  if (!rec.ok() || !rec->found) return std::nullopt;
  return *rec;
}

}  // namespace

std::string_view bundledCountryDatabase() {
  return embeddedFile("dbip-country.mmdb");
}

std::string_view bundledCountryLicense() {
  return embeddedFile("DBIP-LICENSE");
}

Expected<DB> DB::OpenBundled() {
  return OpenCountry(bundledCountryDatabase());
}

Expected<DB> DB::OpenCountry(std::string_view bytes) {
  auto reader = mmdb::Reader::openBytes(bytes);
  if (!reader) return reader.error();
  DB db;
  db.reader_.emplace(std::move(*reader));
  return db;
}

Status DB::AttachASN(const fs::path& path) {
  if (!reader_) return {};
  // Opened before the old reader is closed, so a file that cannot be opened leaves the attached
  // one in use.
  auto r = mmdb::Reader::openFile(path);
  if (!r) return r.error();
  if (asn_) (void)asn_->close();  // a mapping that will not unmap is no reason to refuse the new file
  asn_.emplace(std::move(*r));
  return {};
}

Status DB::AttachCity(const fs::path& path) {
  if (!reader_) return {};
  auto r = mmdb::Reader::openFile(path);
  if (!r) return r.error();
  if (city_) (void)city_->close();
  city_.emplace(std::move(*r));
  return {};
}

Location DB::Lookup(std::string_view ip) const {
  Location loc;
  if (!reader_) return loc;
  const auto addr = net::IpAddress::parse(ip);
  if (!addr) return loc;

  if (const auto rec = recordOf(*reader_, *addr)) {
    // DB-IP's own files follow the country -> iso_code layout; the packaged lite file stores country_code
    // at the top level.
    loc.Country = stringAt(*reader_, *rec, {"country", "iso_code"});
    if (loc.Country.empty()) loc.Country = stringAt(*reader_, *rec, {"country_code"});
  }
  if (asn_) {
    if (const auto rec = recordOf(*asn_, *addr)) {
      loc.Org = stringAt(*asn_, *rec, {"autonomous_system_organization"});
      // Number 0 is how the database says it knows no system for the address.
      if (const auto number = unsignedAt(*asn_, *rec, {"autonomous_system_number"}); number && *number != 0) {
        // The number 64500 becomes "AS64500".
        loc.ASN = "AS" + std::to_string(*number);
      }
    }
  }
  if (city_) {
    if (const auto rec = recordOf(*city_, *addr)) {
      loc.City = stringAt(*city_, *rec, {"city", "names", "en"});
      loc.Region = stringAt(*city_, *rec, {"subdivisions", 0, "iso_code"});
      if (loc.Region.empty()) loc.Region = stringAt(*city_, *rec, {"subdivisions", 0, "names", "en"});
    }
  }
  return loc;
}

Status DB::Close() {
  std::optional<Error> first;
  // An error does not stop the loop; the earliest one is kept, and the reset makes a second Close
  // find nothing and succeed.
  for (std::optional<mmdb::Reader>* r : {&reader_, &asn_, &city_}) {
    if (!*r) continue;
    if (Status s = (*r)->close(); !s && !first) first = s.error();
    r->reset();
  }
  if (first) return *first;
  return {};
}

// Recursion creates the parents first: for a/b/c with just a present, the call for a/b finds a and
// makes a/b, then this call makes c. An empty path counts as success.
Status makeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errorf("mkdir %s: not a directory", {dir.string()});
  }
  // A trailing slash leaves an empty last part: a/b/ becomes a/b, so the next step up is a and not
  // a/b again. The parent check below ends the recursion at the root, which is its own parent.
  const fs::path trimmed = dir.has_filename() ? dir : dir.parent_path();
  if (trimmed.has_parent_path() && trimmed.parent_path() != trimmed) {
    if (Status s = makeDirs(trimmed.parent_path(), mode); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; what counts is that a folder is there now.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errorf("mkdir %s: %s", {trimmed.string(), errnoText(err)});
  }
  return {};
}

Expected<fs::path> ExtendedDir(const fs::path& base) {
  const fs::path dir = base / "geoip";
  if (Status s = makeDirs(dir, 0755); !s) return s.error();
  return dir;
}

// stat follows links, so a link to a non-empty file passes. The content is not read, so a damaged
// database is noticed when it is attached, not here.
bool fileUsable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && st.st_size > 0;
}

ExtendedFiles ExtendedStatus(const fs::path& folder) {
  return {fileUsable(folder / kASNFile), fileUsable(folder / kCityFile)};
}

}  // namespace qrl::geo

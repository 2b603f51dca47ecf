// Where a proxy's address is: the built-in country database, plus the ASN and city databases once they
// have been downloaded into the extended folder. A handle is opened for one batch of tests, read by its
// workers at the same time, and closed when the batch ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "geo/mmdb_reader.h"

namespace qrl::geo {

inline constexpr const char* kASNFile = "dbip-asn-lite.mmdb";
inline constexpr const char* kCityFile = "dbip-city-lite.mmdb";

// The five location texts of one address, each empty when unknown.
struct Location {
  std::string Country;  // ISO 3166-1 alpha-2, from the built-in database
  std::string ASN;      // "AS" and the decimal number
  std::string Org;      // the autonomous system's organisation
  std::string City;     // the city's English name
  std::string Region;   // the first subdivision's ISO code, else its English name

  bool operator==(const Location&) const = default;
};

// A handle on the databases. A default-constructed (or closed) handle is none: lookups give empty
// texts, attaching does nothing, closing succeeds.
class DB {
 public:
  DB() = default;
  // A moved-from handle is none, like a closed one.
  DB(DB&& other)
  noexcept
      : reader_(std::exchange(other.reader_, std::nullopt)),
        asn_(std::exchange(other.asn_, std::nullopt)),
        city_(std::exchange(other.city_, std::nullopt)) {}
  DB& operator=(DB&& other) noexcept {
    if (this != &other) {
      reader_ = std::exchange(other.reader_, std::nullopt);
      asn_ = std::exchange(other.asn_, std::nullopt);
      city_ = std::exchange(other.city_, std::nullopt);
    }
    return *this;
  }
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The built-in country database, read in place from the executable; nothing attached.
  static Expected<DB> OpenBundled();
  // A handle whose country database is the given bytes, which must outlive it.
  static Expected<DB> OpenCountry(std::string_view bytes);

  explicit operator bool() const { return reader_.has_value(); }
  bool hasASN() const { return asn_.has_value(); }
  bool hasCity() const { return city_.has_value(); }

  // Open the database file at `path` as the ASN or city database, replacing one attached before. On
  // failure the handle is unchanged.
  Status AttachASN(const std::filesystem::path& path);
  Status AttachCity(const std::filesystem::path& path);

  // Safe from many threads at once; never touches the network. Five empty texts for a text that is not
  // an IP address.
  Location Lookup(std::string_view ip) const;

  // Closes the country, ASN and city databases in that order, all of them, and returns the first error;
  // the handle is none afterwards.
  Status Close();

 private:
  std::optional<mmdb::Reader> reader_;
  std::optional<mmdb::Reader> asn_;
  std::optional<mmdb::Reader> city_;
};

// The built-in country database and the licence it comes under.
std::string_view bundledCountryDatabase();
std::string_view bundledCountryLicense();

// `base`/geoip, created with any missing parents (mode 0755).
Expected<std::filesystem::path> ExtendedDir(const std::filesystem::path& base);

struct ExtendedFiles {
  bool asn = false;
  bool city = false;
};
ExtendedFiles ExtendedStatus(const std::filesystem::path& folder);

// Exists, is not a folder, and holds at least one byte; a path that cannot be examined is not usable.
bool fileUsable(const std::filesystem::path& path);

// Creates `dir` and any missing parents with the given permission bits (less the umask).
Status makeDirs(const std::filesystem::path& dir, unsigned mode);

}  // namespace qrl::geo

// GeoLite2 database provisioning: a missing "<edition>.mmdb" is downloaded
// as "<edition>.tar.gz" from the mirror and unpacked, on demand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "enrich/download.hpp"
#include "result/result.hpp"

namespace ipsnare::enrich {

// A public HTTPS mirror that redistributes the GeoLite2 archives under their
// edition names ("<base>GeoLite2-City.tar.gz"), so no licence key is needed.
inline constexpr std::string_view kMirrorBase =
    "https://raw.githubusercontent.com/GitSquared/node-geolite2-redist/master/redist/";

// The largest database file unpacked or opened: GeoLite2 City is about
// 60-70 MB unpacked, so 512 MiB leaves room for years of growth (or a
// commercial edition) while a decompression bomb stops there.
inline constexpr std::int64_t kMaxDatabaseBytes = std::int64_t{512} << 20;

// Where missing databases come from and how much of them is taken: a seam,
// so tests point it at loopback and lower the limits.
struct ProvisionSettings {
  std::string mirrorBase{kMirrorBase};
  DownloadLimits download;
  std::int64_t maxDatabaseBytes = kMaxDatabaseBytes;
};

// Provisions the edition when its database file does not exist. Any other
// outcome of the status check (present, even empty; access denied) is left
// alone. Not locked: callers hold geoMutex.
Status ensureDatabase(std::string_view edition, const ProvisionSettings& settings);

// Writes the first entry of the gzip-compressed tar archive whose name ends
// in ".mmdb" as "<edition>.mmdb", through a temporary name in the same
// folder, so a partly written database never looks present. That entry must
// be a regular file of at most `maxBytes` bytes holding a MaxMind DB that
// the edition's lookup serves (a City database for a City edition, an ASN
// one for an ASN edition); otherwise nothing is written and the error
// returned. An archive without such an entry is no error and writes nothing.
Status extractDatabase(const std::string& archivePath, std::string_view edition,
                       std::int64_t maxBytes = kMaxDatabaseBytes);

}  // namespace ipsnare::enrich

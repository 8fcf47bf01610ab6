// GeoLite2 database provisioning: a missing "<edition>.mmdb" is downloaded
// as "<edition>.tar.gz" from the mirror and unpacked, on demand.
#pragma once

#include <string>
#include <string_view>

#include "enrich/download.hpp"
#include "result/result.hpp"

namespace ipsnare::enrich {

// A public HTTPS mirror that redistributes the GeoLite2 archives under their
// edition names ("<base>GeoLite2-City.tar.gz"), so no licence key is needed.
inline constexpr std::string_view kMirrorBase =
    "https://raw.githubusercontent.com/GitSquared/node-geolite2-redist/master/redist/";

// Where missing databases come from: a seam, so tests point it at loopback.
struct ProvisionSettings {
  std::string mirrorBase{kMirrorBase};
  DownloadLimits download;
};

// Provisions the edition when its database file does not exist. Any other
// outcome of the status check (present, even empty; access denied) is left
// alone. Not locked: callers hold geoMutex.
Status ensureDatabase(std::string_view edition, const ProvisionSettings& settings);

// Writes the first entry of the gzip-compressed tar archive whose name ends
// in ".mmdb" as "<edition>.mmdb", through a temporary name in the same
// folder, so a partly written database never looks present. An archive
// without such an entry is no error and writes nothing.
Status extractDatabase(const std::string& archivePath, std::string_view edition);

}  // namespace ipsnare::enrich

// GeoLite2 database provisioning: a missing "<edition>.mmdb" is downloaded
// as "<edition>.tar.gz" from the mirror and unpacked, on demand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "budget/cycle_budget.hpp"
#include "enrich/download.hpp"
#include "metrics/counters.hpp"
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

// How much of an archive is read before its database member. The mirror's
// archives hold a folder, three short texts and the database; an archive
// that makes the reader look at thousands of members, or inflate tens of
// megabytes it then skips, is not one of them.
inline constexpr std::int64_t kMaxArchiveMembers = 1000;
inline constexpr std::int64_t kMaxSkippedArchiveBytes = std::int64_t{64} << 20;

struct ExtractLimits {
  std::int64_t maxDatabaseBytes = kMaxDatabaseBytes;
  // Members looked at, the database member included.
  std::int64_t maxMembers = kMaxArchiveMembers;
  // Bytes of the unpacked tar stream before the database member's data.
  std::int64_t maxSkippedBytes = kMaxSkippedArchiveBytes;
};

// Where missing databases come from and how much of them is taken: a seam,
// so tests point it at loopback and lower the limits. Each download tried
// is counted in `counters` (nowhere when null).
struct ProvisionSettings {
  std::string mirrorBase{kMirrorBase};
  DownloadLimits download;
  std::int64_t maxDatabaseBytes = kMaxDatabaseBytes;
  std::int64_t maxArchiveMembers = kMaxArchiveMembers;
  std::int64_t maxSkippedArchiveBytes = kMaxSkippedArchiveBytes;
  metrics::Counters* counters = nullptr;
};

// Provisions the edition when its database file does not exist. Any other
// outcome of the status check (present, even empty; access denied) is left
// alone. Not locked: callers hold geoMutex.
//
// One try per edition and cycle: once provisioning of the edition failed
// under `budget` (or its archive held no database), later calls with the
// same budget fail at once without asking the mirror; a new cycle's budget
// tries again.
Status ensureDatabase(std::string_view edition, const ProvisionSettings& settings,
                      budget::CycleBudget& budget);

// Writes the first entry of the gzip-compressed tar archive whose name ends
// in ".mmdb" as "<edition>.mmdb", through a temporary name in the same
// folder, so a partly written database never looks present. That entry must
// be a regular file of at most `maxBytes` bytes holding a MaxMind DB that
// the edition's lookup serves (a City database for a City edition, an ASN
// one for an ASN edition); otherwise nothing is written and the error
// returned. An archive without such an entry is no error and writes nothing.
// Looking further than `limits` allow before that entry is an error. Each
// member read gets a debug line "Extracting <name>", the database member's
// included, before its name is looked at.
// The unpack says "alive" to the budget as it goes and stops with an error
// once the budget's deadline has passed.
Status extractDatabase(const std::string& archivePath, std::string_view edition,
                       budget::CycleBudget& budget, const ExtractLimits& limits = {});

}  // namespace ipsnare::enrich

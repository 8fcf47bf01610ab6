// Geo and ASN lookups in the GeoLite2 databases: the database readers, the
// lock they share, and the provisioning of missing files.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "budget/cycle_budget.hpp"
#include "enrich/enrich.hpp"
#include "enrich/provision.hpp"

namespace ipsnare::enrich {

inline constexpr std::string_view kCityEdition = "GeoLite2-City";
inline constexpr std::string_view kAsnEdition = "GeoLite2-ASN";

// cityReader and asnReader with geoMutex, which is held for the whole of
// each lookup: provisioning, open, search. One per process; each database is
// opened at its first use and kept.
class GeoDatabases {
 public:
  explicit GeoDatabases(ProvisionSettings settings);
  ~GeoDatabases();
  GeoDatabases(const GeoDatabases&) = delete;
  GeoDatabases& operator=(const GeoDatabases&) = delete;

  // A missing database is provisioned under the cycle's budget: its
  // download is bounded by the budget's deadline, and tried at most once per
  // edition and budget (see ensureDatabase).
  Result<CityRecord> geoLookup(const net::IpAddress& address, budget::CycleBudget& budget);
  Result<AsnRecord> asnLookup(const net::IpAddress& address, budget::CycleBudget& budget);

  struct Database;

 private:
  const ProvisionSettings settings_;
  std::mutex geoMutex_;
  std::unique_ptr<Database> cityReader_;  // guarded by geoMutex_
  std::unique_ptr<Database> asnReader_;   // guarded by geoMutex_
};

}  // namespace ipsnare::enrich

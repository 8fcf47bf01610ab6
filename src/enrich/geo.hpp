// Geo and ASN lookups in the GeoLite2 databases: the shared lock and the
// handles that stay open for the life of the process.
#pragma once

#include <mutex>
#include <string_view>

namespace ipsnare::enrich {

inline constexpr std::string_view kCityEdition = "GeoLite2-City";
inline constexpr std::string_view kAsnEdition = "GeoLite2-ASN";

// Held for the whole of geoLookup and asnLookup: provisioning, open, search.
extern std::mutex geoMutex;

namespace testing {
// Closes both handles so the next lookup opens its database again.
void resetGeoHandles();
}  // namespace testing

}  // namespace ipsnare::enrich

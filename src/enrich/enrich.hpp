// The records of the GeoLite2 lookups used by the address reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/ip_address.hpp"
#include "result/result.hpp"

namespace ipsnare::enrich {

struct CityRecord {
  std::string country;  // country/names/en
  std::string city;     // city/names/en
  std::string postal;   // postal/code
};

struct AsnRecord {
  std::uint32_t number = 0;  // autonomous_system_number
  std::string organization;  // autonomous_system_organization
};

}  // namespace ipsnare::enrich

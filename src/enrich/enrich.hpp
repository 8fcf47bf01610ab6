// Address enrichment used by the address reports: reverse DNS names and
// GeoLite2 place and network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/ip_address.hpp"
#include "result/result.hpp"

namespace ipsnare::enrich {

// Host names from the system resolver and the three public resolvers, each
// name once; never fails.
std::vector<std::string> reverseDNS(const net::IpAddress& address);

struct CityRecord {
  std::string country;  // country/names/en
  std::string city;     // city/names/en
  std::string postal;   // postal/code
};

struct AsnRecord {
  std::uint32_t number = 0;  // autonomous_system_number
  std::string organization;  // autonomous_system_organization
};

Result<CityRecord> geoLookup(const net::IpAddress& address);
Result<AsnRecord> asnLookup(const net::IpAddress& address);

}  // namespace ipsnare::enrich

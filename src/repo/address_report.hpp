// Address reports: for each address a cycle adds, one line for the commit
// message and one for the per-day log text, built from reverse DNS and the
// GeoLite2 City and ASN records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "enrich/enrich.hpp"
#include "enrich/geo.hpp"
#include "enrich/reverse_dns.hpp"
#include "trap/queue.hpp"

namespace ipsnare::repo {

// What the lookups found for one address. A failed geo or ASN lookup leaves
// its part empty (and was logged at warning when it happened).
struct AddressFacts {
  std::vector<std::string> hostnames;  // at most enrich::kMaxHostNames
  std::optional<enrich::CityRecord> place;
  std::optional<enrich::AsnRecord> network;
  std::size_t hostnamesOmitted = 0;  // further names reverse DNS left out
};

// Where the facts come from: the resolvers to ask (a resolver set is made
// per batch and dropped after it) and the process's database readers.
struct Enrichment {
  enrich::ResolverSettings resolvers;
  enrich::GeoDatabases& databases;
};

// reverseDNS for all the addresses at once, within the cycle's budget, then
// for each address, in order, geoLookup and asnLookup, each once; failures
// of the last two give "Failed to lookup geo for %s: %s" / "Failed to lookup
// ASN for %s: %s" at warning.
std::vector<AddressFacts> lookupAddressFacts(const Enrichment& enrichment,
                                             std::span<const net::IpAddress> addresses,
                                             budget::CycleBudget& budget);

// Values are inserted unchanged (a single quote in a host name or
// organisation is written as it is) except for control characters, which
// are written as "\xNN". When reverse DNS left names out, the host-name
// fragments are followed by " hostnames_omitted='N'": no host name can spell
// it, as names hold neither quotes nor blanks nor "=".
std::string commitReportLine(const trap::QueueAddr& record, const AddressFacts& facts);
std::string dayLogReportLine(const trap::QueueAddr& record, const AddressFacts& facts);

}  // namespace ipsnare::repo

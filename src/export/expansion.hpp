// The list's entries as the address ranges they cover, with the refusals
// that keep one hostile entry from blocking the whole internet or from
// taking all memory: an entry shorter than /8 (or covering everything), an
// entry that stands for too many prefixes, a list that does, and an entry
// with "/" that is no CIDR block.
#pragma once

#include <cstddef>
#include <vector>

#include "blacklist/blacklist.hpp"
#include "export/prefix.hpp"
#include "result/result.hpp"

namespace ipsnare::exporter {

// A dotted wildcard with a "*" before its last number stands for one
// prefix per value of the "*" parts: 1.*.3.4 for 256 addresses,
// *.*.*.4 for 16,777,216. An entry standing for more than this is refused.
inline constexpr std::size_t kMaxEntryPrefixes = 1'000'000;
// The whole list, before aggregation: room for the largest list the
// decoders accept (5,000,000 entries) plus a few wide wildcards, at 8 bytes
// a range.
inline constexpr std::size_t kMaxListPrefixes = 8'000'000;
// Prefixes shorter than this are refused unless allowed.
inline constexpr int kShortestPrefix = 8;

struct ExpansionRules {
  bool allowWide = false;
  std::size_t maxEntryPrefixes = kMaxEntryPrefixes;
  std::size_t maxListPrefixes = kMaxListPrefixes;
};

// One range per prefix the entries stand for, in list order; entries that
// cover no IPv4 address add none. The first entry, in list order, that
// breaks a rule is named in the error.
Result<std::vector<AddressRange>> expandEntries(const blacklist::structuredBlacklist& entries,
                                                const ExpansionRules& rules);

}  // namespace ipsnare::exporter

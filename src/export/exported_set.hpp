// The whole way from a list's entries to the prefixes of the firewall set:
// expansion, aggregation and the safety cut.
#pragma once

#include <cstddef>
#include <vector>

#include "blacklist/blacklist.hpp"
#include "export/expansion.hpp"
#include "export/prefix.hpp"
#include "result/result.hpp"

namespace ipsnare::exporter {

struct ExportRules {
  ExpansionRules expansion;
  // Cut out besides the always-open ranges (an operator's own addresses).
  std::vector<Prefix> keepOpen;
};

struct ExportedSet {
  // The fewest prefixes, in address order, covering exactly the addresses
  // the list covers outside the cut.
  std::vector<Prefix> prefixes;
  // The prefixes the entries stood for before aggregation.
  std::size_t expanded = 0;
};

Result<ExportedSet> exportSet(const blacklist::structuredBlacklist& entries,
                              const ExportRules& rules);

}  // namespace ipsnare::exporter

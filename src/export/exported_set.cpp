// Expansion, aggregation and the safety cut, in that order.
#include "export/exported_set.hpp"

#include "export/aggregation.hpp"
#include "export/safety_cut.hpp"

namespace ipsnare::exporter {

// Turns the list's entries into the final prefixes: a refused entry ends the export with its
// error, and cutOut and prefixesOf both rely on the sorted, disjoint ranges that mergeRanges
// returns.
Result<ExportedSet> exportSet(const blacklist::structuredBlacklist& entries,
                              const ExportRules& rules) {
  auto ranges = expandEntries(entries, rules.expansion);
  if (!ranges) return fail(ranges.error());
  ExportedSet set;
  set.expanded = ranges->size();
  const std::vector<AddressRange> merged = mergeRanges(std::move(*ranges));
  set.prefixes = prefixesOf(cutOut(merged, rules.keepOpen));
  return set;
}

}  // namespace ipsnare::exporter

// Merging ranges and cutting them into prefixes. Each merged range is split
// greedily into the largest aligned block that starts at its first address
// and fits: for one range that is the fewest prefixes there are, and
// ranges that neither overlap nor touch can share no prefix.
#include "export/aggregation.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace ipsnare::exporter {

std::vector<AddressRange> mergeRanges(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (const AddressRange& range : ranges) {
    if (kept > 0 && std::uint64_t{range.first} <= std::uint64_t{ranges[kept - 1].last} + 1) {
      ranges[kept - 1].last = std::max(ranges[kept - 1].last, range.last);
      continue;
    }
    ranges[kept++] = range;
  }
  ranges.resize(kept);
  return ranges;
}

std::vector<Prefix> prefixesOf(const std::vector<AddressRange>& merged) {
  std::vector<Prefix> prefixes;
  prefixes.reserve(merged.size());
  for (const AddressRange& range : merged) {
    std::uint64_t first = range.first;
    const std::uint64_t end = std::uint64_t{range.last} + 1;
    while (first < end) {
      // The block's size: the alignment of `first`, halved until it fits.
      int hostBits = first == 0 ? 32 : std::countr_zero(first);
      while ((std::uint64_t{1} << hostBits) > end - first) --hostBits;
      prefixes.push_back({static_cast<std::uint32_t>(first), 32 - hostBits});
      first += std::uint64_t{1} << hostBits;
    }
  }
  return prefixes;
}

}  // namespace ipsnare::exporter

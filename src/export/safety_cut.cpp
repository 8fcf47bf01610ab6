// Cutting the always-open and the operator's ranges out of the set.
#include "export/safety_cut.hpp"

#include <array>
#include <cstdint>

#include "export/aggregation.hpp"

namespace ipsnare::exporter {

namespace {

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b) { return a << 24 | b << 16; }

constexpr std::array<Prefix, 6> kAlwaysOpen = {{
    {v4(0, 0), 8},
    {v4(10, 0), 8},
    {v4(127, 0), 8},
    {v4(169, 254), 16},
    {v4(172, 16), 12},
    {v4(192, 168), 16},
}};

}  // namespace

std::span<const Prefix> alwaysOpen() { return kAlwaysOpen; }

std::vector<AddressRange> cutOut(const std::vector<AddressRange>& merged,
                                 std::span<const Prefix> keepOpen) {
  std::vector<AddressRange> holes;
  for (const Prefix& prefix : kAlwaysOpen) holes.push_back(rangeOf(prefix));
  for (const Prefix& prefix : keepOpen) holes.push_back(rangeOf(prefix));
  holes = mergeRanges(std::move(holes));

  std::vector<AddressRange> kept;
  kept.reserve(merged.size() + holes.size());
  auto hole = holes.begin();
  for (AddressRange range : merged) {
    // Both lists are sorted: holes that end before this range end before
    // every later one too.
    while (hole != holes.end() && hole->last < range.first) ++hole;
    bool left = true;
    for (auto h = hole; h != holes.end() && h->first <= range.last; ++h) {
      if (h->first > range.first) kept.push_back({range.first, h->first - 1});
      if (h->last >= range.last) {
        left = false;
        break;
      }
      range.first = h->last + 1;
    }
    if (left) kept.push_back(range);
  }
  return kept;
}

}  // namespace ipsnare::exporter

// Aggregation: the ranges the list stands for, overlapping and in any
// order, become the fewest prefixes that cover exactly the same addresses.
#pragma once

#include <vector>

#include "export/prefix.hpp"

namespace ipsnare::exporter {

// Sorted, with overlapping and adjacent ranges joined: no two share an
// address or touch.
std::vector<AddressRange> mergeRanges(std::vector<AddressRange> ranges);

// The fewest prefixes that cover exactly the merged ranges, in address
// order.
std::vector<Prefix> prefixesOf(const std::vector<AddressRange>& merged);

}  // namespace ipsnare::exporter

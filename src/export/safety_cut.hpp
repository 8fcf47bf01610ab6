// The safety cut: ranges that an exported set never holds, whatever the
// list says, so that a hostile or careless entry cannot cut a host off its
// own loopback, its local network or the operator's own addresses.
#pragma once

#include <span>
#include <vector>

#include "export/prefix.hpp"

namespace ipsnare::exporter {

// 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16 and the private ranges 10/8,
// 172.16/12 and 192.168/16 (those the trap never queues).
std::span<const Prefix> alwaysOpen();

// The merged ranges (see mergeRanges) without any address of `alwaysOpen()`
// or of `keepOpen`; still sorted, disjoint and apart.
std::vector<AddressRange> cutOut(const std::vector<AddressRange>& merged,
                                 std::span<const Prefix> keepOpen);

}  // namespace ipsnare::exporter

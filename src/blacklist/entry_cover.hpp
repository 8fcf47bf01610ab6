// What one list entry covers among IPv4 addresses, read by the matching
// rule's table. The index and the firewall export both read entries
// through here, so that a set exported from the list blocks exactly what
// the trap counts as listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "result/result.hpp"

namespace ipsnare::blacklist {

// The IPv4 addresses whose value under `mask` equals `key` (`key` has no
// bit outside `mask`). An exact address has a full mask, a CIDR block a
// prefix mask, a dotted wildcard a mask of whole bytes.
struct V4Cover {
  std::uint32_t mask = 0;
  std::uint32_t key = 0;
  friend bool operator==(const V4Cover&, const V4Cover&) = default;
};

// The row of the rule's table that reads an entry beyond the exact-text
// row, which applies to every entry.
enum class EntryKind {
  Cidr,      // holds a "/"
  Ipv6Text,  // holds a ":" and no "/"
  Wildcard,  // holds a "*", no "/" and no ":"
  Plain,     // anything else: an address or any other text
};
EntryKind entryKind(std::string_view entry);

// The first `bits` bits set.
std::uint32_t prefixMask(int bits);

// A dotted wildcard against IPv4 text: each of the pattern's first four
// parts must be "*" or a part an IPv4 text can have, and every later part
// "*". A pattern made only of "*" parts also covers every IPv6 address.
struct WildcardCover {
  std::optional<V4Cover> v4;
  bool allStars = false;
};
WildcardCover wildcardCover(std::string_view entry);

// Every IPv4 address the entry covers, or nothing when it covers none; the
// error "invalid CIDR address: <entry>" for an entry with a "/" that is no
// CIDR block.
Result<std::optional<V4Cover>> v4Cover(std::string_view entry);

}  // namespace ipsnare::blacklist

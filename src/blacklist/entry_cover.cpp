// Reading one entry by the matching rule's table, for IPv4 addresses.
#include "blacklist/entry_cover.hpp"

#include <string>

#include "blacklist/cidr.hpp"

namespace ipsnare::blacklist {

EntryKind entryKind(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) return EntryKind::Cidr;
  if (entry.find(':') != std::string_view::npos) return EntryKind::Ipv6Text;
  if (entry.find('*') != std::string_view::npos) return EntryKind::Wildcard;
  return EntryKind::Plain;
}

std::uint32_t prefixMask(int bits) { return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }

// A part that is not a canonical decimal octet never equals an IPv4
// address's part.
WildcardCover wildcardCover(std::string_view entry) {
  std::uint32_t mask = 0, key = 0;
  bool allStars = true, coversV4 = true;
  std::size_t partIndex = 0;
  for (std::size_t start = 0;; ++partIndex) {
    const std::size_t dot = entry.find('.', start);
    const std::string_view part =
        entry.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part != "*") {
      allStars = false;
      const auto octet = partIndex < 4 ? parseCanonicalOctet(part) : std::nullopt;
      if (!octet) {
        coversV4 = false;
        break;
      }
      const int shift = 24 - 8 * static_cast<int>(partIndex);
      mask |= std::uint32_t{0xff} << shift;
      key |= std::uint32_t{*octet} << shift;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  WildcardCover cover;
  if (coversV4) cover.v4 = V4Cover{mask, key};
  // An IPv6 text has no dot, so it is one part that holds a ":"; only a
  // "*" passes it, and every part beyond it must be "*" as well.
  cover.allStars = allStars;
  return cover;
}

Result<std::optional<V4Cover>> v4Cover(std::string_view entry) {
  switch (entryKind(entry)) {
    case EntryKind::Cidr: {
      const auto block = parseCidr(entry);
      if (!block) return fail("invalid CIDR address: " + std::string(entry));
      if (!block->isV4()) return std::optional<V4Cover>{};
      return std::optional<V4Cover>{
          V4Cover{prefixMask(block->v4Prefix()), block->network.v4Value()}};
    }
    // An IPv4 address's text has no ":".
    case EntryKind::Ipv6Text: return std::optional<V4Cover>{};
    case EntryKind::Wildcard: return wildcardCover(entry).v4;
    case EntryKind::Plain:
      if (const auto value = parseCanonicalV4(entry))
        return std::optional<V4Cover>{V4Cover{~std::uint32_t{0}, *value}};
      return std::optional<V4Cover>{};
  }
  return std::optional<V4Cover>{};
}

}  // namespace ipsnare::blacklist

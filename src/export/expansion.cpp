// Expanding entries into prefixes. Every entry that covers IPv4 addresses
// covers those whose value under a mask equals a key (blacklist/
// entry_cover.hpp). The mask's last set bit gives the prefix length; the
// unset bits before it (the "*" parts of a wildcard before its last number)
// are enumerated, one prefix for each of their values.
#include "export/expansion.hpp"

#include <bit>
#include <string>

#include "blacklist/entry_cover.hpp"

namespace ipsnare::exporter {

namespace {

std::string named(const std::string& entry) { return "the entry \"" + entry + "\""; }

}  // namespace

Result<std::vector<AddressRange>> expandEntries(const blacklist::structuredBlacklist& entries,
                                                const ExpansionRules& rules) {
  std::vector<AddressRange> ranges;
  ranges.reserve(std::min(entries.size(), rules.maxListPrefixes));
  for (const std::string& entry : entries) {
    auto cover = blacklist::v4Cover(entry);
    if (!cover) return fail(cover.error());
    if (!*cover) continue;
    const auto [mask, key] = **cover;
    const int length = mask == 0 ? 0 : 32 - std::countr_zero(mask);
    if (length < kShortestPrefix && !rules.allowWide) {
      if (length == 0)
        return fail(named(entry) + " covers every IPv4 address; refused without --allow-wide");
      return fail(named(entry) + " covers " + prefixText({key, length}) +
                  ", a prefix shorter than /" + std::to_string(kShortestPrefix) +
                  "; refused without --allow-wide");
    }
    const std::uint32_t free = blacklist::prefixMask(length) & ~mask;
    const std::size_t count = std::size_t{1} << std::popcount(free);
    if (count > rules.maxEntryPrefixes)
      return fail(named(entry) + " stands for " + std::to_string(count) +
                  " prefixes, more than the limit of " + std::to_string(rules.maxEntryPrefixes));
    if (ranges.size() + count > rules.maxListPrefixes)
      return fail("the list stands for more than " + std::to_string(rules.maxListPrefixes) +
                  " prefixes, passed at " + named(entry));
    const std::uint32_t hosts = ~blacklist::prefixMask(length);
    // Every value of the free bits, counting up through them alone.
    std::uint32_t bits = 0;
    do {
      ranges.push_back({key | bits, key | bits | hosts});
      bits = (bits - free) & free;
    } while (bits != 0);
  }
  return ranges;
}

}  // namespace ipsnare::exporter

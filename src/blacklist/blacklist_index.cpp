// BlacklistIndex: answers the list's matching rule without walking the list.
//
// The linear rule answers with the first entry, in list order, that covers
// the address, and fails when it reaches an invalid CIDR entry before any
// covering one. So the index keeps, for every way an entry can cover an
// address, the position of the first such entry, plus the position of the
// first invalid CIDR entry; an answer is the smallest covering position,
// unless the first invalid entry comes before it.
//
// Every entry kind that can cover an IPv4 address reduces to "the address
// under a 32-bit mask equals a key": an exact canonical address text is a
// full mask, a CIDR block a prefix mask, and a dotted wildcard a mask with
// whole bytes cleared for its "*" parts. One hash table per distinct mask
// (at most 33 prefix masks and 11 other byte masks) makes a lookup a few
// dozen probes whatever the list's length.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "blacklist/blacklist.hpp"
#include "blacklist/cidr.hpp"
#include "blacklist/entry_cover.hpp"
#include "blacklist/first_index_map.hpp"

namespace ipsnare::blacklist {

namespace {

constexpr std::uint32_t kNone = FirstIndexMap::kNone;

}  // namespace

struct BlacklistIndex::Impl {
  std::uint32_t count = 0;
  std::uint32_t firstInvalidPosition = kNone;
  std::string firstInvalidEntry;

  // IPv4 coverage, one table per mask.
  std::vector<std::pair<std::uint32_t, FirstIndexMap>> v4Tables;
  // IPv6 coverage by prefix length (128 holds exact canonical texts).
  std::map<int, std::unordered_map<net::IpAddress, std::uint32_t>> v6Tables;
  // Wildcards made only of "*" parts cover IPv6 addresses too.
  std::uint32_t v6AllStars = kNone;

  void addV4(std::uint32_t mask, std::uint32_t key, std::uint32_t position) {
    auto it = std::find_if(v4Tables.begin(), v4Tables.end(),
                           [mask](const auto& table) { return table.first == mask; });
    if (it == v4Tables.end()) {
      v4Tables.emplace_back(mask, FirstIndexMap{});
      it = std::prev(v4Tables.end());
    }
    it->second.insert(key & mask, position);
  }

  void addV6(int bits, const net::IpAddress& network, std::uint32_t position) {
    v6Tables[bits].try_emplace(network, position);
  }

  void addCidr(const std::string& entry, std::uint32_t position) {
    auto block = parseCidr(entry);
    if (!block) {
      if (firstInvalidPosition == kNone) {
        firstInvalidPosition = position;
        firstInvalidEntry = entry;
      }
      return;
    }
    if (block->isV4())
      addV4(prefixMask(block->v4Prefix()), block->network.v4Value(), position);
    else
      addV6(block->prefixBits, block->network, position);
  }

  void addWildcard(std::string_view entry, std::uint32_t position) {
    const WildcardCover cover = wildcardCover(entry);
    if (cover.v4) addV4(cover.v4->mask, cover.v4->key, position);
    if (cover.allStars && v6AllStars == kNone) v6AllStars = position;
  }

  // An entry without "/", ":" or "*" covers only by exact text.
  void addExact(std::string_view entry, std::uint32_t position) {
    if (auto v4 = parseCanonicalV4(entry)) {
      addV4(~std::uint32_t{0}, *v4, position);
      return;
    }
    // IPv6 texts: only the canonical form can equal an address's text.
    if (entry.find(':') == std::string_view::npos) return;
    auto address = net::IpAddress::parse(entry);
    if (address && !address->isV4() && address->toString() == entry) addV6(128, *address, position);
  }

  void add(const std::string& entry) {
    const std::uint32_t position = count++;
    switch (entryKind(entry)) {
      case EntryKind::Cidr: addCidr(entry, position); break;
      case EntryKind::Wildcard: addWildcard(entry, position); break;
      case EntryKind::Ipv6Text:
      case EntryKind::Plain: addExact(entry, position); break;
    }
  }

  std::uint32_t firstCovering(const net::IpAddress& address) const {
    std::uint32_t best = kNone;
    if (address.isV4()) {
      std::uint32_t value = address.v4Value();
      for (const auto& [mask, table] : v4Tables) best = std::min(best, table.lookup(value & mask));
      return best;
    }
    best = v6AllStars;
    for (const auto& [bits, table] : v6Tables) {
      auto it = table.find(maskAddress(address, bits));
      if (it != table.end()) best = std::min(best, it->second);
    }
    return best;
  }
};

BlacklistIndex::BlacklistIndex(const structuredBlacklist& entries)
    : impl_(std::make_unique<Impl>()) {
  // Most entries of a real list are single addresses: they are gathered
  // first and go into their table in one batch.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses;
  addresses.reserve(entries.size());
  impl_->v4Tables.emplace_back(~std::uint32_t{0}, FirstIndexMap{});
  for (const auto& entry : entries) {
    bool plainText = entry.find_first_of("/:*") == std::string::npos;
    if (auto v4 = plainText ? parseCanonicalV4(entry) : std::nullopt) {
      addresses.emplace_back(*v4, impl_->count++);
      continue;
    }
    impl_->add(entry);
  }
  impl_->v4Tables.front().second.insertAll(addresses);
}

BlacklistIndex::~BlacklistIndex() = default;
BlacklistIndex::BlacklistIndex(BlacklistIndex&&) noexcept = default;
BlacklistIndex& BlacklistIndex::operator=(BlacklistIndex&&) noexcept = default;

void BlacklistIndex::append(const std::string& entry) { impl_->add(entry); }

Result<bool> BlacklistIndex::isListed(const net::IpAddress& address) const {
  std::uint32_t covering = impl_->firstCovering(address);
  // The scan stops at whichever comes first: a covering entry or an invalid
  // CIDR entry, which it cannot get past.
  if (impl_->firstInvalidPosition < covering)
    return fail("invalid CIDR address: " + impl_->firstInvalidEntry);
  return covering != kNone;
}

}  // namespace ipsnare::blacklist

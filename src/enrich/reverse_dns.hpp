// Reverse DNS over c-ares: the system resolver (hosts file and DNS, as the
// host configures them) and three public resolvers, asked for the PTR names
// of many addresses in one batch, a bounded number of queries in flight per
// resolver, within the update cycle's time budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "enrich/dns_answer.hpp"
#include "net/ip_address.hpp"

namespace ipsnare::enrich {

struct ResolverChannels;

// The public resolvers, asked in this order after the system resolver.
struct PublicResolver {
  std::string_view name;           // operator
  std::string_view address;        // well-known anycast address
  std::string_view failureFormat;  // trace line when its lookup fails
};

// "Cloduflare" is spelled this way in the operators' log searches; keep it.
inline constexpr std::array<PublicResolver, 3> kPublicResolvers{{
    {"Cloudflare", "1.1.1.1", "Failed to resolve reverse DNS using Cloduflare for %s: %s"},
    {"Google", "8.8.8.8", "Failed to resolve reverse DNS using Google for %s: %s"},
    {"Yandex", "77.88.8.8", "Failed to resolve reverse DNS using Yandex for %s: %s"},
}};

inline constexpr std::uint16_t kDnsPort = 53;
// Per-query limit for a public resolver; one try, so a silent server costs
// exactly this long.
inline constexpr int kPublicTimeoutMs = 5000;

// Queries a resolver has in flight at most; a finished one lets the next
// start. Enough to keep a resolver 50 ms away busy (about 1,300 queries a
// second), few enough that no burst overruns a socket or a rate limit.
inline constexpr std::size_t kQueryWindow = 64;
// A resolver whose queries timed out this many times in a row is not asked
// again in the batch: its remaining lookups count as timed out.
inline constexpr std::size_t kTimeoutsInARow = 8;

// The resolvers reverseDNS asks: built-in values, a seam for tests, which
// point them at loopback.
struct ResolverSettings {
  std::array<std::string, 3> publicServers{std::string(kPublicResolvers[0].address),
                                           std::string(kPublicResolvers[1].address),
                                           std::string(kPublicResolvers[2].address)};
  std::uint16_t port = kDnsPort;
  std::size_t window = kQueryWindow;
  std::size_t timeoutsInARow = kTimeoutsInARow;
};

// The host names of one address: at most kMaxHostNames distinct names,
// sorted, and how many further distinct names were left out. When the
// resolvers disagree beyond the cap, `omitted` is a lower bound.
struct HostNames {
  std::vector<std::string> names;
  std::size_t omitted = 0;
  friend bool operator==(const HostNames&, const HostNames&) = default;
};

// The resolver set of one update cycle: the system resolver and the three
// public ones, each channel made once and used for every address of the
// cycle.
class ReverseDns {
 public:
  explicit ReverseDns(const ResolverSettings& settings);
  ~ReverseDns();
  ReverseDns(const ReverseDns&) = delete;
  ReverseDns& operator=(const ReverseDns&) = delete;

  // Host names of each address, in the order given: the union of what the
  // system resolver and the three public resolvers answer, each name once
  // (as an exact text: letter case counts), capped at kMaxHostNames,
  // preferring the system resolver's names, then Cloudflare's, Google's,
  // Yandex's. The resolvers
  // work side by side, each with up to `window` queries in flight, so a
  // silent resolver costs about one time-out per batch; one that timed out
  // `timeoutsInARow` times in a row is asked no more. The batch wakes at
  // least every budget.alivePeriod() to say alive, and ends at the budget's
  // deadline: what is unanswered then counts as timed out. Never fails; a
  // failed public lookup leaves a trace line, written once the batch is
  // done, address by address (Cloudflare, Google, Yandex).
  std::vector<HostNames> reverseDNS(std::span<const net::IpAddress> addresses,
                                    budget::CycleBudget& budget);

  // The same for one address.
  HostNames reverseDNS(const net::IpAddress& address, budget::CycleBudget& budget);

  // The lookups of the last batch that gave no name (no answer, no such
  // name, an error), by resolver: the system resolver, then the public ones
  // in table order.
  const std::array<std::size_t, 4>& failures() const { return failures_; }

 private:
  std::unique_ptr<ResolverChannels> channels_;
  std::size_t window_;
  std::size_t timeoutsInARow_;
  std::array<std::size_t, 4> failures_{};
};

}  // namespace ipsnare::enrich

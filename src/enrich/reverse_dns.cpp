// reverseDNS: every address of a batch asked of the system resolver and the
// three public resolvers, one poll loop over all channels, each resolver
// with a window of queries in flight; the union of the names of the lookups
// that succeeded, per address, capped. The channels, the lookups and the
// loop live in dns_channels, dns_batch and dns_poll_loop.
#include "enrich/reverse_dns.hpp"

#include <algorithm>
#include <array>

#include "enrich/dns_batch.hpp"
#include "enrich/dns_channels.hpp"
#include "enrich/dns_poll_loop.hpp"
#include "enrich/resolv_conf.hpp"
#include "log/log.hpp"

namespace ipsnare::enrich {

ReverseDns::ReverseDns(const ResolverSettings& settings)
    : channels_(std::make_unique<ResolverChannels>(openResolverChannels(
          settings.publicServers, settings.port, kPublicTimeoutMs, kResolvConfPath))),
      window_(std::max<std::size_t>(settings.window, 1)),
      timeoutsInARow_(std::max<std::size_t>(settings.timeoutsInARow, 1)) {}

ReverseDns::~ReverseDns() = default;

std::vector<HostNames> ReverseDns::reverseDNS(std::span<const net::IpAddress> addresses,
                                              budget::CycleBudget& budget) {
  const std::size_t count = addresses.size();
  failures_ = {};
  std::vector<HostNames> result(count);
  if (count == 0) return result;

  // One queue per resolver that makes DNS queries: the system resolver's
  // DNS source, then each public resolver.
  std::array<ResolverQueue, 4> queues;
  queues[0].channel = &channels_->system;
  for (std::size_t r = 1; r < 4; ++r) queues[r].channel = &channels_->publics[r - 1];
  for (auto& queue : queues) {
    queue.cutOffAfter = timeoutsInARow_;
    queue.waiting.reserve(count);
  }

  // Resolver-major: the system lookups first, then each public resolver's.
  // The system lookups start from the loop, listed as waiting.
  std::vector<Lookup> lookups(4 * count);
  Progress progress;
  progress.waiting.reserve(count);
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t i = 0; i < count; ++i) {
      Lookup& lookup = lookups[r * count + i];
      lookup.resolver = r;
      lookup.address = &addresses[i];
      lookup.qname = reverseName(addresses[i]);
      lookup.progress = &progress;
      lookup.queue = &queues[r];
      if (r == 0)
        listWaiting(lookup);
      else
        queueQuery(lookup);
    }
  }

  std::vector<ares_channel> live;
  for (const Channel* channel : {&channels_->system, &channels_->hosts, &channels_->publics[0],
                                 &channels_->publics[1], &channels_->publics[2]}) {
    if (channel->handle) live.push_back(channel->handle.get());
  }
  const CancelOnExit cancelOnExit(live);
  drive(*channels_, live, lookups, progress, queues, window_, budget);

  std::array<Lookup*, 4> ofAddress{};
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t r = 0; r < 4; ++r) ofAddress[r] = &lookups[r * count + i];
    result[i] = mergeNames(ofAddress);
  }

  // The system resolver's failures are silent.
  for (std::size_t i = 0; i < count; ++i) {
    if (lookups[i].status != ARES_SUCCESS) ++failures_[0];
    const std::string text = addresses[i].toString();
    for (std::size_t r = 1; r < 4; ++r) {
      const Lookup& lookup = lookups[r * count + i];
      if (lookup.status == ARES_SUCCESS) continue;
      ++failures_[r];
      log::logFormatted(log::LogLevel::Trace, kPublicResolvers[r - 1].failureFormat, text,
                        failureText(*channels_, lookup));
    }
  }
  return result;
}

HostNames ReverseDns::reverseDNS(const net::IpAddress& address, budget::CycleBudget& budget) {
  auto all = reverseDNS(std::span<const net::IpAddress>(&address, 1), budget);
  return std::move(all.front());
}

}  // namespace ipsnare::enrich

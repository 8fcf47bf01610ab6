// The one loop that drives every channel of a reverse-DNS batch until each
// lookup is settled or the cycle's budget runs out.
#pragma once

#include <ares.h>

#include <cstddef>
#include <span>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "enrich/dns_batch.hpp"
#include "enrich/dns_channels.hpp"

namespace ipsnare::enrich {

// Cancels whatever is still under way on every channel when the batch ends
// early, so no callback can reach the lookups after they are gone.
class CancelOnExit {
 public:
  explicit CancelOnExit(std::vector<ares_channel> channels) : channels_(std::move(channels)) {}
  ~CancelOnExit() {
    for (ares_channel channel : channels_) ares_cancel(channel);
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  std::vector<ares_channel> channels_;
};

// One poll(2) loop (no FD_SETSIZE limit) over the sockets of the `live`
// channels until each lookup has its answer, gave up, or the budget ran out
// (what is unanswered then ends as timed out). Says alive on the budget's
// schedule while it waits.
void drive(const ResolverChannels& channels, const std::vector<ares_channel>& live,
           std::vector<Lookup>& lookups, Progress& progress, std::span<ResolverQueue> queues,
           std::size_t window, budget::CycleBudget& budget);

}  // namespace ipsnare::enrich

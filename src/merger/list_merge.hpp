// The list's side of a merger round: the records read from the inboxes
// merged into the list at its tip with the update cycle's own steps
// (covered entries skipped, one report line per added address in the
// commit message and the day's log file, the robot's identity), as one
// commit on the store's list branch.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/engine.hpp"
#include "metrics/counters.hpp"
#include "repo/address_report.hpp"
#include "repo/update_cycle.hpp"
#include "result/result.hpp"
#include "trap/queue_addr.hpp"

namespace ipsnare::merger {

// What the list's steps work with.
struct ListContext {
  const git::Engine& engine;
  const repo::UpdateSettings& settings;
  const repo::Enrichment& enrichment;
  // The lookups end this long before the round's budget does, so that the
  // commit and the push keep their time.
  std::chrono::milliseconds lookupReserve{0};
};

struct ListMerge {
  git::ObjectId commit;  // on the list's tip; empty when no address was new
  std::size_t added = 0;
  std::size_t entries = 0;  // of the list as committed (or as read)
};

// The records (in the order to add them) merged into the list at `tip`,
// which must be the store's list branch. A list that cannot be read,
// decoded or written fails the round.
Result<ListMerge> mergeIntoList(const ListContext& context, budget::CycleBudget& budget,
                                const git::ObjectId& tip,
                                const std::vector<trap::QueueAddr>& records);

}  // namespace ipsnare::merger

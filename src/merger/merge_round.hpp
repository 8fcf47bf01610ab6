// One round of the merger: list what the remote holds, fetch what moved,
// read the inboxes' new records, merge them into the list, and push the
// list and the bookkeeping together: one atomic push, each under a lease on
// the value the round started from. A refused push (another merger, a
// human's commit on the list) means: fetch, and do the round again from the
// new tips; the bookkeeping then says what the other merged, so nothing is
// added twice, and nothing claimed merged is missing from the list. After a
// landed push, inboxes whose every commit is merged are reset to an empty
// commit once their history is long, or deleted after a week of silence,
// each under a lease on its tip, atomically with the bookkeeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "budget/cycle_budget.hpp"
#include "merger/inbox_reading.hpp"
#include "merger/list_merge.hpp"
#include "merger/merger_store.hpp"
#include "metrics/merger_counters.hpp"

namespace ipsnare::merger {

struct RoundOptions {
  ReadLimits read;
  // Pushes of one round, the first included, before it gives up (the next
  // round starts from the new tips again).
  int attempts = 3;
  // A fully merged inbox is reset to an empty commit once this many of its
  // commits were merged since its last reset (about 16 hours of a busy
  // trap): its trap's next push is refused once and built again on it.
  std::uint64_t resetAfterCommits = 1000;
  // A fully merged inbox silent this long is deleted: retired traps stop
  // costing every push its advertisement.
  std::chrono::seconds deleteAfter = std::chrono::hours(24 * 7);
  // Inboxes reset or deleted in one push at most.
  std::size_t housekeepingPerRound = 200;
};

struct RoundReport {
  metrics::RoundResult result = metrics::RoundResult::Failed;
  std::size_t added = 0;
  std::size_t listEntries = 0;
  std::size_t refusals = 0;  // list pushes refused
  bool more = false;         // an inbox holds more than this round read
  std::size_t reset = 0, deleted = 0;
  // Every listed inbox as the round left it, and the records merged from
  // each.
  std::map<std::string, metrics::InboxFigures> inboxes;
  std::map<std::string, std::uint64_t> merged;
  // The list's tip and the bookkeeping as the round left them on the
  // remote (when it did not fail).
  git::ObjectId listTip;
  Bookkeeping bookkeeping;
  std::string failure;  // why the round failed
  // The settings' mistake behind the failure (the branch missing, the list
  // file not a list): trying again cannot help.
  bool settingsMistake = false;
};

RoundReport runRound(const MergerStore& store, const ListContext& list, budget::CycleBudget& budget,
                     const RoundOptions& options, metrics::MergerCounters* counters,
                     std::chrono::system_clock::time_point now);

}  // namespace ipsnare::merger

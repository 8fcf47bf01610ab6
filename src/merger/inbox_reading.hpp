// What a round reads of the inboxes: for every inbox whose tip moved since
// its merged commit, the records of the commits after that one, oldest
// first, within bounds, in a handful of runs of git whatever the number of
// inboxes (one walk of all of them, one size check, one read of the files,
// one look at commit times). An inbox that cannot be read (a merge commit,
// a records file that is no file or too large, a line that is no record,
// more history than a walk may list) is skipped with its reason; its
// records wait, and the others are read all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/object_batch.hpp"
#include "merger/bookkeeping.hpp"
#include "trap/queue_addr.hpp"

namespace ipsnare::merger {

// The work of one round, so that a merger that was stopped for hours
// catches up in a few rounds of bounded memory rather than one huge one.
struct ReadLimits {
  // Commits read from one inbox (one a minute from a busy trap: a few
  // days' worth).
  std::size_t commitsPerInbox = 5000;
  // The listing of one walk; past it, each inbox is walked alone, and the
  // one that still lists more is skipped.
  std::size_t walkBytes = 32u << 20;
  // The records files read in one round, all inboxes together; at least
  // one commit is read whatever its size (no file is over the limit of
  // inbox/inbox_records.hpp).
  std::size_t recordBytes = 64u << 20;
};

// An inbox as the listing shows it, with what the bookkeeping says.
struct InboxTip {
  std::string name;  // "traps/..."
  git::ObjectId tip;
  std::optional<MergedInbox> merged;
};

struct InboxRead {
  std::string name;
  git::ObjectId tip;
  // The records of the commits read, in their order.
  std::vector<trap::QueueAddr> records;
  // The newest commit read (empty: none); the inbox's merged commit once
  // these records are on the list.
  git::ObjectId readUpTo;
  std::size_t commits = 0;  // commits read
  bool caughtUp = false;    // readUpTo is the tip
  // The committer time (Unix seconds, the trap's clock) of the oldest
  // commit not merged before this round; 0 when none is known.
  std::int64_t oldestPendingTime = 0;
  std::string unreadable;  // why it was skipped; empty when it was read
};

struct RoundRead {
  std::vector<InboxRead> inboxes;  // those whose tip moved, in the order read
  bool more = false;               // an inbox has more than the bounds let read
};

// Reads every inbox whose tip is not its merged commit; the others are
// left out. Inboxes that waited longest (their merged commit the oldest)
// are read first, so the record budget does not always favour the same
// names. Fails only when the store cannot be read at all.
git::GitResult<RoundRead> readInboxes(const git::ObjectBatch& batch, budget::CycleBudget& budget,
                                      const std::vector<InboxTip>& inboxes,
                                      const ReadLimits& limits);

}  // namespace ipsnare::merger

// One update cycle: pull, read and decode the list, take the queue, merge,
// report, write, commit and push, rebuilding when the remote branch moved.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "budget/cycle_budget.hpp"
#include "git/engine.hpp"
#include "git/redact.hpp"
#include "git/remote_access.hpp"
#include "metrics/counters.hpp"
#include "repo/address_report.hpp"
#include "repo/cycle_outcome.hpp"
#include "repo/list_update.hpp"
#include "repo/push_back_off.hpp"
#include "repo/task_events.hpp"
#include "repo/working_copy.hpp"
#include "trap/queue.hpp"

namespace ipsnare::repo {

// The update task's part of the settings, read at start-up: GIT_REPO,
// GIT_USER and GIT_PASS as the remote with the credentials bound to it,
// GIT_BRANCH, REPO_FILE and REPO_LOG_DIR, used as read.
struct UpdateSettings {
  std::string url;           // GIT_REPO as read
  git::RemoteAccess remote;  // what is cloned, and the credentials bound to it
  std::string branch;
  std::string repoFile;
  std::string logDir;  // empty: no per-day log

  // The texts never to print: the password, and the URL's own.
  git::Secrets secrets() const;
  ListPaths listPaths() const { return {repoFile, logDir}; }
};

// How long one cycle may take, from its pull to its last push attempt: every
// git step, download and lookup of the cycle ends by then, and the service
// manager hears "alive" from the cycle only until then. A step cut there
// fails the cycle like any failed git step (the journal keeps the records).
// Sized for the largest queue (131,072 addresses) on healthy peers: its
// reverse-DNS batch takes about 3.5 minutes at 100 ms an answer (64 queries
// in flight per resolver), the first download of both databases a minute
// or two, the git steps of a 5-million-entry list about a minute, and
// pushes that collide with other traps keep trying for 5 minutes: about 11
// minutes in all. The unit's WatchdogSec is set against it.
inline constexpr std::chrono::milliseconds kCycleBudget = std::chrono::minutes(15);

// Parts of the cycle's budget kept for the steps after a step that could
// use it all. The address lookups end a third of the budget before its end
// (an address whose names or places are not in by then is reported without
// them), so a flood of slow answers cannot leave the commit and push no
// time; push retries end a sixth before it, so the last fetch and reset
// still fit and the records wait for the next cycle instead of the process
// ending.
inline constexpr int kLookupReserveDivisor = 3;
inline constexpr int kRetryReserveDivisor = 6;

// The pause between two looks at the queue has a budget of its own: the
// pause plus this margin. A pause that outlasts it stops saying "alive".
inline constexpr std::chrono::milliseconds kPauseMargin = std::chrono::seconds(30);

// A cycle's built-in values.
struct CycleOptions {
  PushPolicy push;
  // See kCycleBudget; tests shorten it.
  std::chrono::milliseconds budget = kCycleBudget;
  // The object store is kept within this many times its size right after
  // the clone (plus a slack) before history that partial clones keep is
  // dropped with a fresh clone of the tip.
  std::size_t storeGrowthFactor = 2;
  std::size_t storeSlackBytes = 16u << 20;
};

// What one cycle works on; all of it belongs to the update task.
struct Cycle {
  git::Engine& engine;  // compacting the store changes what it measures against
  const UpdateSettings& settings;
  const WorkingCopy& workingCopy;
  trap::PendingQueue& queue;
  const Enrichment& enrichment;
  const CycleOptions& options;
  std::stop_token stop;  // ends a back-off early
  TaskEvents& events;
  metrics::Counters* counters = nullptr;  // push attempts and refusals; none when null
};

// Writes the list of the freshly cloned tip into the working folder, when
// it is a regular file within the size limit; anything else is left for the
// first cycle to refuse.
void showListAfterClone(const Cycle& cycle);

// Returns after "No new addresses to add", "Update complete", or a push
// budget that ran out (the records back in the queue); every other outcome
// is a FatalError.
CycleOutcome update(const Cycle& cycle);

}  // namespace ipsnare::repo

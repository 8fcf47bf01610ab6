// The merger's task (ipsnare merge): a private store, the start-up checks
// of the list's branch and file, then one round a minute (at once again
// while an inbox holds more than a round reads) until a stop is requested.
// A round that fails (the remote unreachable, a push refused three times)
// costs its minute only: every record waits in its inbox.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "budget/cycle_budget.hpp"
#include "git/runner.hpp"
#include "merger/merge_round.hpp"
#include "metrics/merger_counters.hpp"
#include "repo/address_report.hpp"
#include "repo/update_cycle.hpp"

namespace ipsnare::merger {

// The merger's built-in values; tests shorten them.
struct MergerOptions {
  // From the start of one round to the start of the next.
  std::chrono::milliseconds interval{60'000};
  // The pause after a round that left more to read.
  std::chrono::milliseconds catchUpPause{1'000};
  // Everything one round does, lookups and pushes included; the lookups
  // end a third of it before its end.
  std::chrono::milliseconds roundBudget = std::chrono::minutes(10);
  RoundOptions round;
  // Every this many rounds the store's packs are written again as one.
  std::size_t repackEvery = 60;
};

struct MergerContext {
  const repo::UpdateSettings& settings;
  const repo::Enrichment& enrichment;
  const MergerOptions& options;
  const git::NetworkLimits& network;
  std::string tempDir;  // where the store's private folder is made
  metrics::MergerCounters* counters = nullptr;
  budget::AliveSink* alive = nullptr;  // the service manager's watchdog; none when null
  std::chrono::milliseconds alivePeriod{0};
  // Told once the checks passed, and after each round.
  std::function<void()> ready;
  std::function<void(const RoundReport&)> roundDone;
};

// Runs until `stop`, or one round only with `once`. A mistake in the
// settings found by the start-up checks ends the process with status 78;
// a remote that cannot be reached then, with the fatal text and status 2.
// Answers the exit status: 0, or with `once` 1 when the round failed or
// gave up.
int runMerger(const MergerContext& context, std::stop_token stop, bool once);

}  // namespace ipsnare::merger

// The update task: clones the blacklist repository, then runs one update
// cycle whenever addresses were queued since its last look.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "git/runner.hpp"
#include "metrics/counters.hpp"
#include "repo/address_report.hpp"
#include "repo/task_events.hpp"
#include "repo/update_cycle.hpp"
#include "trap/queue.hpp"

namespace ipsnare::repo {

// The update task's built-in values; tests shorten them.
struct UpdateOptions {
  // The pause between two looks at queueUpdated while pushes go through.
  std::chrono::milliseconds pause{60'000};
  // Under sustained contention (refused pushes in looks in a row) the pause
  // stretches up to this many times `pause`; one clean look brings it back
  // (see cycle_interval.hpp).
  int maxPauseFactor = 4;
  CycleOptions cycle;
  // Each clone, fetch and push ends after `network.operation` (5 minutes)
  // or the cycle's budget, whichever comes first, and after a 2-minute
  // stall.
  git::NetworkLimits network;
};

// What the task works with, made at start-up.
struct UpdateContext {
  const UpdateSettings& settings;
  trap::PendingQueue& queue;
  Enrichment enrichment;
  UpdateOptions options;
  TaskEvents& events;
  metrics::Counters* counters = nullptr;  // what the cycles count; nothing when null
};

// The task body: clones, then looks and pauses until a stop is requested
// (nothing in the product requests one). Every failure it
// does not handle ends the process with the fatal text and exit status 2,
// whatever was thrown.
void updateRunner(const UpdateContext& context, std::stop_token stop) noexcept;

}  // namespace ipsnare::repo

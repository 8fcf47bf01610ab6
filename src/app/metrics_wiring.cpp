/*
 * Passes the update task's events on to several observers, turns finished cycles into counter
 * updates and renders the metrics text. An event goes through the observers in list order, on the
 * caller's thread. The counters are the shared state: the cycle observer writes them, and a scrape
 * reads a snapshot, to which it adds the queue's and journal's present figures.
 */
#include "app/metrics_wiring.hpp"

#include "metrics/exposition.hpp"

namespace ipsnare::app {

// The observers are plain pointers used unchecked and never deleted here: none may be null, and
// each must outlive the fan-out.
void TaskEventsFanOut::cloned() {
  for (repo::TaskEvents* observer : observers_) observer->cloned();
}

void TaskEventsFanOut::alive() {
  for (repo::TaskEvents* observer : observers_) observer->alive();
}

void TaskEventsFanOut::cycleStarted() {
  for (repo::TaskEvents* observer : observers_) observer->cycleStarted();
}

void TaskEventsFanOut::cycleDone(const repo::CycleOutcome& outcome) {
  for (repo::TaskEvents* observer : observers_) observer->cycleDone(outcome);
}

std::chrono::milliseconds TaskEventsFanOut::alivePeriod() const {
  std::chrono::milliseconds shortest{0};
  for (const repo::TaskEvents* observer : observers_) {
    const auto period = observer->alivePeriod();
    // Zero means "no need" and must not win as the smallest: periods of 0, 7500 and 2000 ms give
    // 2000.
    if (period.count() > 0 && (shortest.count() == 0 || period < shortest)) shortest = period;
  }
  return shortest;
}

metrics::CycleResult CycleCounting::resultOf(const repo::CycleOutcome& outcome) {
  // A cycle that fails ends the process on the fatal path, before any
  // observer hears of it: the service manager's restarts (and
  // process_start_time_seconds) show those.
  if (outcome.deferred) return metrics::CycleResult::Deferred;
  return outcome.added > 0 ? metrics::CycleResult::Added : metrics::CycleResult::NothingToAdd;
}

void CycleCounting::cycleDone(const repo::CycleOutcome& outcome) {
  const auto now = std::chrono::system_clock::now();
  // A cycle end without a noted start counts as zero long, not as the time since the clock's
  // epoch. The reset at the end of this method restores that state.
  const auto duration = started_ == std::chrono::steady_clock::time_point{}
                            ? std::chrono::nanoseconds(0)
                            : std::chrono::steady_clock::now() - started_;
  const metrics::CycleResult result = resultOf(outcome);
  counters_.cycleDone(result, result == metrics::CycleResult::Added ? outcome.added : 0,
                      outcome.listEntries, duration, now);
  // Only a cycle that added something pushes, and it returns only once the
  // push has landed.
  if (result == metrics::CycleResult::Added) counters_.pushed(now);
  started_ = {};
}

std::string metricsText(const metrics::Counters& counters, trap::PendingQueue& queue,
                        const trap::Journal* journal) {
  metrics::Snapshot snapshot = counters.snapshot();
  // Taken once, so that both queue figures come from the same call.
  const auto stats = queue.stats();
  snapshot.queueRecords = stats.waiting;
  snapshot.queueAddresses = stats.addresses;
  if (journal) snapshot.journalBytes = journal->bytesOnDisk();
  return metrics::exposition(snapshot, metrics::readProcessStats());
}

}  // namespace ipsnare::app

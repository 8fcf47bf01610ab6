// What joins the counters to the tasks: the update task's observers as a
// fan-out, the observer that counts cycles, and the text of one scrape.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "metrics/counters.hpp"
#include "repo/cycle_outcome.hpp"
#include "repo/task_events.hpp"
#include "trap/journal.hpp"
#include "trap/queue.hpp"

namespace ipsnare::app {

// Tells every observer, in order, what the update task tells it.
class TaskEventsFanOut : public repo::TaskEvents {
 public:
  explicit TaskEventsFanOut(std::vector<repo::TaskEvents*> observers)
      : observers_(std::move(observers)) {}

  void cloned() override;
  void alive() override;
  void cycleStarted() override;
  void cycleDone(const repo::CycleOutcome& outcome) override;
  void remoteFailed(const repo::RemoteOutage& outage) override;
  // The shortest period any observer asks for; zero when none asks.
  std::chrono::milliseconds alivePeriod() const override;

 private:
  std::vector<repo::TaskEvents*> observers_;
};

// Counts each cycle: its outcome, the addresses added, the list's size, its
// duration and end, and the time of a push that landed; and whether the
// last try at the remote got through, with each failed one by its cause.
class CycleCounting : public repo::TaskEvents {
 public:
  explicit CycleCounting(metrics::Counters& counters) : counters_(counters) {}

  void cloned() override { counters_.remoteAnswered(); }
  void cycleStarted() override { started_ = std::chrono::steady_clock::now(); }
  void cycleDone(const repo::CycleOutcome& outcome) override;
  void remoteFailed(const repo::RemoteOutage& outage) override;

  static metrics::CycleResult resultOf(const repo::CycleOutcome& outcome);

 private:
  metrics::Counters& counters_;
  std::chrono::steady_clock::time_point started_{};  // the update task's alone
};

// The exposition of one scrape: the counters, the queue as it is now, the
// journal's files on disk (none without a journal), and the process
// figures.
std::string metricsText(const metrics::Counters& counters, trap::PendingQueue& queue,
                        const trap::Journal* journal = nullptr);

}  // namespace ipsnare::app

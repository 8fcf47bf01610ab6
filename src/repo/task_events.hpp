// What the update task tells whoever watches it: a fresh clone of the list
// is ready (after start-up, or after a working copy that could no longer
// serve), it is alive (at each step of a cycle and during its pauses), what
// each cycle did, and each try at the remote that failed. Start-up passes
// the service manager's notifier and the metrics; without them nothing
// listens.
#pragma once

#include <chrono>
#include <cstddef>

#include "budget/cycle_budget.hpp"
#include "repo/cycle_outcome.hpp"

namespace ipsnare::repo {

// The remote as the update task last found it: unavailable since the first
// of the failed tries in a row, for the last one's reason, until the next
// try.
struct RemoteOutage {
  std::chrono::system_clock::time_point since;
  std::chrono::system_clock::time_point nextTry;
  TryFailure failure;        // the last
  std::size_t failures = 0;  // tries in a row that failed
};

// The cycle's budget passes "alive" on to these events, and only while it
// lasts.
class TaskEvents : public budget::AliveSink {
 public:
  // A clone of the list and the checks after it succeeded: the working copy
  // is ready for the cycles.
  virtual void cloned() {}
  void alive() override {}
  // A cycle begins (cycleDone follows when it returns).
  virtual void cycleStarted() {}
  virtual void cycleDone(const CycleOutcome&) {}
  // A clone or a cycle failed; the records wait for the next try.
  virtual void remoteFailed(const RemoteOutage&) {}
  // How often the task must say it is alive while it waits; zero: never.
  virtual std::chrono::milliseconds alivePeriod() const { return std::chrono::milliseconds(0); }
};

}  // namespace ipsnare::repo

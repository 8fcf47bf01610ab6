// What the update task tells whoever watches it: the first clone is done
// (and the look right after it has been taken, before any cycle), it is alive (at each step of a
// cycle and during its pauses), and what each cycle did. Start-up passes the service manager's
// notifier; without one nothing listens.
#pragma once

#include <chrono>

#include "budget/cycle_budget.hpp"

namespace ipsnare::repo {

struct CycleOutcome;

// The cycle's budget passes "alive" on to these events, and only while it
// lasts.
class TaskEvents : public budget::AliveSink {
 public:
  virtual void cloned() {}
  void alive() override {}
  // A cycle begins (cycleDone follows when it returns).
  virtual void cycleStarted() {}
  virtual void cycleDone(const CycleOutcome&) {}
  // How often the task must say it is alive while it waits; zero: never.
  virtual std::chrono::milliseconds alivePeriod() const { return std::chrono::milliseconds(0); }
};

}  // namespace ipsnare::repo

// Says "alive" to the cycle's budget from inside a long step (a transfer, an
// unpack) without flooding the listener: libcurl and the unpack loop come by
// far more often than the service manager needs to hear it.
#pragma once

#include <algorithm>
#include <chrono>

#include "budget/cycle_budget.hpp"

namespace ipsnare::enrich {

// Passes tick() on at most once per quarter of the alive period (once a
// second when nobody asks). A wait bounded by interval() between ticks lets
// the budget hear "alive" at least every half period.
class AliveTicker {
 public:
  explicit AliveTicker(budget::CycleBudget& budget)
      : budget_(budget),
        interval_(budget.alivePeriod() > std::chrono::milliseconds(0)
                      ? std::max(std::chrono::milliseconds(1), budget.alivePeriod() / 4)
                      : std::chrono::milliseconds(1000)) {}

  budget::CycleBudget& budget() { return budget_; }
  std::chrono::milliseconds interval() const { return interval_; }

  void tick() {
    const auto now = budget::Clock::now();
    if (said_ && now - last_ < interval_) return;
    budget_.alive();
    said_ = true;
    last_ = now;
  }

 private:
  budget::CycleBudget& budget_;
  std::chrono::milliseconds interval_;
  bool said_ = false;
  budget::Clock::time_point last_{};
};

}  // namespace ipsnare::enrich

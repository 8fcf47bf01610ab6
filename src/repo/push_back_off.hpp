// How a cycle competes with other traps for the branch: after a push that
// was refused because the branch moved, the cycle waits a random back-off
// (doubling from `firstBackOff` up to `maxBackOff`, jittered) before it
// fetches and rebuilds, and keeps trying for `budget`. When that part of the
// cycle's budget runs out, the cycle gives its records back to the queue for
// the next cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "budget/cycle_budget.hpp"

namespace ipsnare::repo {

struct PushPolicy {
  std::chrono::milliseconds budget{300'000};
  std::chrono::milliseconds firstBackOff{250};
  std::chrono::milliseconds maxBackOff{8'000};
};

// The growing, jittered pause between two attempts, so that traps that
// collided do not collide again in lock step.
class PushBackOff {
 public:
  explicit PushBackOff(const PushPolicy& policy, std::uint32_t seed = std::random_device{}())
      : policy_(policy), random_(seed) {}

  // The wait before the next attempt: a random time between half the ceiling
  // and the ceiling, which doubles with each call from firstBackOff up to
  // maxBackOff. Nothing when the attempt after it could not start before
  // `retries` ends: the cycle then stops trying.
  std::optional<std::chrono::milliseconds> next(const budget::CycleBudget& retries);

 private:
  const PushPolicy& policy_;
  std::minstd_rand random_;
  int rounds_ = 0;
};

}  // namespace ipsnare::repo

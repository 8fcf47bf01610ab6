// The stretched pause between looks: the base until two contended looks in
// a row, then doubling with each further one, within base x maxFactor.
#include "repo/cycle_interval.hpp"

#include <algorithm>

namespace ipsnare::repo {

bool contended(const LookResult& look) {
  return look.cycled && (look.pushesRefused > 0 || look.deferred);
}

std::chrono::milliseconds pauseAfter(const IntervalPolicy& policy, std::size_t contendedLooks) {
  const auto cap = policy.base * std::max(policy.maxFactor, 1);
  auto pause = policy.base;
  // One contended look is no contention yet: a single other push, a human's
  // commit, refuses one push of a lone trap.
  for (std::size_t look = 2; look <= contendedLooks && pause < cap; ++look) pause *= 2;
  return std::min(pause, cap);
}

}  // namespace ipsnare::repo

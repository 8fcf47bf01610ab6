// The stretched pause between looks: double after a refused push, halve
// after a clean look, within [base, base x maxFactor].
#include "repo/cycle_interval.hpp"

#include <algorithm>

namespace ipsnare::repo {

std::chrono::milliseconds nextPause(const IntervalPolicy& policy, std::chrono::milliseconds current,
                                    const LookResult& look) {
  const auto base = policy.base;
  const auto cap = std::max(base, base * std::max(policy.maxFactor, 1));
  current = std::clamp(current, base, cap);
  const bool refused = look.cycled && (look.pushesRefused > 0 || look.deferred);
  if (refused) return std::min(current * 2, cap);
  return std::max(current / 2, base);
}

}  // namespace ipsnare::repo

// The jittered back-off.
#include "repo/back_off.hpp"

#include <algorithm>

namespace ipsnare::repo {

// Doubles `first_` once for each earlier wait, clamps the result to the cap and draws evenly from
// the upper half of that ceiling.
std::chrono::milliseconds JitteredBackOff::next() {
  auto ceiling = first_;
  for (int i = 0; i < rounds_ && ceiling < cap_; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, cap_);
  ++rounds_;
  std::uniform_int_distribution<long long> pick(ceiling.count() / 2, ceiling.count());
  return std::chrono::milliseconds(pick(random_));
}

}  // namespace ipsnare::repo

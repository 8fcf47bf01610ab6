// The push retries' back-off.
#include "repo/push_back_off.hpp"

#include <algorithm>

namespace ipsnare::repo {

// With the default policy the ceilings run 250, 500, 1000 up to 8000 ms, so the first wait is 125
// to 250 ms. Doubling stops at the cap, however many rounds pass.
std::optional<std::chrono::milliseconds> PushBackOff::next(const budget::CycleBudget& retries) {
  auto ceiling = policy_.firstBackOff;
  for (int i = 0; i < rounds_ && ceiling < policy_.maxBackOff; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, policy_.maxBackOff);
  ++rounds_;
  std::uniform_int_distribution<long long> pick(ceiling.count() / 2, ceiling.count());
  const std::chrono::milliseconds wait(pick(random_));
  if (!retries.endsBefore(wait)) return std::nullopt;
  return wait;
}

}  // namespace ipsnare::repo

// The push retries' back-off.
#include "repo/push_back_off.hpp"

namespace ipsnare::repo {

std::optional<std::chrono::milliseconds> PushBackOff::next(const budget::CycleBudget& retries) {
  const std::chrono::milliseconds wait = backOff_.next();
  if (!retries.endsBefore(wait)) return std::nullopt;
  return wait;
}

}  // namespace ipsnare::repo

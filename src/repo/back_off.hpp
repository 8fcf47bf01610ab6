// A jittered exponential back-off, for tries that many traps may make at
// once against one remote: each wait is a random time between half the
// ceiling and the ceiling, and the ceiling doubles with each wait from
// `first` up to `cap`. Traps that failed together then try again apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace ipsnare::repo {

class JitteredBackOff {
 public:
  JitteredBackOff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                  std::uint32_t seed = std::random_device{}())
      : first_(first), cap_(cap), random_(seed) {}

  // The next wait; the one after it may be twice as long.
  std::chrono::milliseconds next();
  // Back to waits of about `first`.
  void reset() { rounds_ = 0; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::minstd_rand random_;
  int rounds_ = 0;
};

// How the update task tries again after a failed try at the remote (the
// clone or a cycle): the first retry within about a minute, doubling to
// about a quarter of an hour; one try that gets through brings the normal
// pause back. Tests and benchmarks shorten both.
struct RetryPolicy {
  std::chrono::milliseconds first{60'000};
  std::chrono::milliseconds cap{15 * 60'000};
};

}  // namespace ipsnare::repo

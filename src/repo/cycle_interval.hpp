// The pause between two looks at the queue. A lone trap looks once a
// minute, whatever one look met: a human's commit that refused one push
// costs a retry, not a longer pause. Only sustained contention stretches it:
// after the second look in a row whose push was refused (retried or
// deferred), the pause doubles, and doubles again with each further refused
// look, up to a cap; one clean look (a push that landed at once, nothing to
// push, or no cycle at all) brings it back to the base. Many traps on one
// list then push less often, each push carrying more addresses. The first
// look after start-up needs no pause at all, so it stays immediate; a new
// process starts again from the base.
#pragma once

#include <chrono>
#include <cstddef>

namespace ipsnare::repo {

struct IntervalPolicy {
  std::chrono::milliseconds base{60'000};
  // How far refused pushes may stretch the pause: at most base x this.
  // 1 keeps the pause fixed.
  int maxFactor = 4;
};

// What one look did, as far as the pause cares.
struct LookResult {
  bool cycled = false;            // a cycle ran (something was queued)
  std::size_t pushesRefused = 0;  // pushes of that cycle the remote refused
  bool deferred = false;          // its push budget ran out
};

// Whether the look met contention: a cycle whose push was refused.
bool contended(const LookResult& look);

// The pause after a run of `contendedLooks` contended looks in a row (0
// after a clean look).
std::chrono::milliseconds pauseAfter(const IntervalPolicy& policy, std::size_t contendedLooks);

// The update task's running pause.
class CycleInterval {
 public:
  explicit CycleInterval(IntervalPolicy policy) : policy_(policy) {}
  // Takes in what the look did and answers the pause to take now.
  std::chrono::milliseconds after(const LookResult& look) {
    contendedLooks_ = contended(look) ? contendedLooks_ + 1 : 0;
    return pauseAfter(policy_, contendedLooks_);
  }

 private:
  IntervalPolicy policy_;
  std::size_t contendedLooks_ = 0;
};

}  // namespace ipsnare::repo

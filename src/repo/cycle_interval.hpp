// The pause between two looks at the queue, stretched while the branch is
// contended: after a look whose push was refused (retried or deferred), the
// next pause doubles, up to a cap; after a clean look (a push that landed at
// once, nothing to push, or no cycle at all) it halves, down to the base
// pause. Many traps on one list then push less often, each push carrying
// more addresses, while a lone trap keeps the base pause. The first look
// after start-up needs no pause at all, so it stays immediate; a new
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

// The pause after a look: `current` is the pause before it.
std::chrono::milliseconds nextPause(const IntervalPolicy& policy, std::chrono::milliseconds current,
                                    const LookResult& look);

// The update task's running pause, starting at the base.
class CycleInterval {
 public:
  explicit CycleInterval(IntervalPolicy policy) : policy_(policy), pause_(policy.base) {}
  // Takes in what the look did and answers the pause to take now.
  std::chrono::milliseconds after(const LookResult& look) {
    pause_ = nextPause(policy_, pause_, look);
    return pause_;
  }

 private:
  IntervalPolicy policy_;
  std::chrono::milliseconds pause_;
};

}  // namespace ipsnare::repo

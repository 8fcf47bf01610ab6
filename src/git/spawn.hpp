// Starting the git program so that nothing it starts outlives the trap.
//
// git starts helpers of its own (git-remote-https, index-pack, the
// credential helper's shell) that no parent-death signal reaches: the
// setting is not inherited across fork, and a helper blocked in a transfer
// lives on when git is killed. So git runs under a keeper, a forked copy of
// the calling thread that never executes anything: it leads a process group
// of its own, git and every helper are in it, and when the trap ends (by
// any signal, SIGKILL included) the kernel tells the keeper, which kills the
// whole group. Otherwise the keeper waits for git and ends with its status.
#pragma once

#include <sys/types.h>

#include "result/result.hpp"

namespace ipsnare::git {

// Everything the child needs, prepared before the fork: after it, the copy
// of a threaded process may call only async-signal-safe functions (no
// allocation, no locks), so nothing is built there.
struct SpawnPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in = -1, out = -1, err = -1;  // become descriptors 0, 1 and 2
  int credentials = -1;             // becomes descriptor 3; none when negative
};

// Starts the keeper and git under it. Answers the keeper's pid, which is
// also the process group's id: waiting for it is waiting for git (its exit
// status is git's, 128 + the signal when git was killed), and killing the
// group ends git with all its helpers. A git that cannot be started exits
// with 127 after a line on its standard error.
Result<pid_t> spawnTied(const SpawnPlan& plan);

}  // namespace ipsnare::git

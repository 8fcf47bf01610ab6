// The checks against the remote that start-up makes before it says it is
// ready, and that --check makes in a folder of its own: the clone succeeds
// with the credentials given, the branch exists, and REPO_FILE is a regular
// file on it that decodes. Each check gives one line for the operator.
#pragma once

#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/engine.hpp"
#include "repo/git_failure_text.hpp"
#include "repo/update_cycle.hpp"

namespace ipsnare::repo {

struct RemoteFinding {
  enum class Verdict {
    Ok,
    Mistake,  // in the settings: status 78
    Passing,  // a failure that may pass (unreachable, time-out): status 2
  };
  Verdict verdict = Verdict::Ok;
  std::string text;
};

// Clones the remote's default branch into the runner's folder.
RemoteFinding checkClone(git::Engine& engine, const UpdateSettings& settings,
                         budget::CycleBudget& budget);

// After the clone: fetches the branch (the local branch and HEAD end at its
// tip, as a pull leaves them), then reads and decodes the list file there.
// Stops at the first check that fails; its finding is the last.
std::vector<RemoteFinding> checkBranchAndList(const git::Engine& engine,
                                              const UpdateSettings& settings,
                                              budget::CycleBudget& budget);

}  // namespace ipsnare::repo

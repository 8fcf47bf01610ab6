// What a failed git step or a list file that cannot serve means to the
// operator: one line that names the setting and its value and says what to
// change. One table serves --check (where a mistake in the settings ends
// it with status 78) and the update task (where every such failure ends the
// cycle, is logged with this text, and is tried again later).
#pragma once

#include <string>

#include "git/runner.hpp"
#include "repo/cycle_outcome.hpp"
#include "repo/list_update.hpp"
#include "repo/update_cycle.hpp"

namespace ipsnare::repo {

struct OperatorText {
  // A mistake in the settings: trying again cannot help. Otherwise the
  // failure may pass (the remote unreachable, a time-out, a server error).
  bool settingsMistake = false;
  std::string text;
};

// The git failure, read for the operator.
OperatorText describeGitFailure(const git::GitError& error, const UpdateSettings& settings);

// What the failure's kind counts as. A failure git names no kind for is the
// working copy's own as far as anyone can tell.
FailureCause causeOf(const git::GitError& error);

// Why the list file on the branch cannot serve; `detail` names the path
// and what stands there.
OperatorText describeListProblem(ListProblem problem, const UpdateSettings& settings,
                                 const std::string& detail);

}  // namespace ipsnare::repo

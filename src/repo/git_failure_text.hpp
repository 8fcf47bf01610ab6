// What a failed git step or a list file that cannot serve means to the
// operator: one line that names the setting and its value and says what to
// change. One table serves start-up (where a mistake in the settings ends
// the process with status 78) and the cycles after it (where every failure
// keeps status 2, but the text still names the setting).
#pragma once

#include <string>

#include "git/runner.hpp"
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

// Why the list file on the branch cannot serve.
enum class ListProblem {
  PathRefused,    // REPO_FILE could lead out of the working copy
  Missing,        // no such path at the branch's tip
  NotRegular,     // a folder, a link, a submodule
  TooLarge,       // over the list's size limit
  DoesNotDecode,  // not a list in the format its extension names
};

// `detail` is the text a cycle gives for the same finding.
OperatorText describeListProblem(ListProblem problem, const UpdateSettings& settings,
                                 const std::string& detail);

}  // namespace ipsnare::repo

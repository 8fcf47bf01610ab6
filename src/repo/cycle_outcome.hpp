// What one update cycle did, for whoever reports on the task: the service
// manager's status and the metrics.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipsnare::repo {

// Why a try at the remote (the clone, or a cycle) ended before its records
// landed. Each ends only the try: the records wait and the task tries again.
enum class FailureCause : std::uint8_t {
  Unreachable,        // no connection, a stall, the deadline, a server error
  LoginRefused,       // credentials refused, or asked for and none offered
  RepositoryMissing,  // no repository at GIT_REPO
  BranchMissing,      // no GIT_BRANCH on the remote
  ListUnusable,       // the list file missing, not a file, over a limit, or not a list
  PushDeclined,       // the remote refused the push for another reason than a moved branch
  WorkingCopy,        // the working copy cannot serve (a rewritten branch, a store git refuses)
  Other,              // anything else the remote or git said
  Count
};
inline constexpr std::array<std::string_view, static_cast<std::size_t>(FailureCause::Count)>
    kFailureCauseNames{"unreachable",   "login_refused", "repository_missing", "branch_missing",
                       "list_unusable", "push_declined", "working_copy",       "other"};

struct TryFailure {
  FailureCause cause = FailureCause::Other;
  // For the operator: the setting named where it is a mistake in them
  // (bounded and masked like every text from the remote), git's reason
  // otherwise.
  std::string text;
  // The working copy cannot serve: the next try clones afresh in its place.
  bool freshClone = false;
};

struct CycleOutcome {
  std::size_t taken = 0;          // records the cycle worked on
  std::size_t added = 0;          // addresses appended to the list and pushed
  std::size_t listEntries = 0;    // entries of the list as pushed (or as read)
  bool deferred = false;          // the push budget ran out; the records wait for the next cycle
  std::size_t pushesRefused = 0;  // pushes refused because the branch had moved
  // Records taken from the queue that wait for the next cycle, which starts
  // at once: the cycle's batch is bounded.
  std::size_t left = 0;
  // The cycle ended early; its records are back in the queue.
  std::optional<TryFailure> failure;
};

}  // namespace ipsnare::repo

// One update cycle: pull, read and decode the list, take the queue, merge,
// report, write, commit and push, rebuilding when the remote branch moved.
#pragma once

#include <git2.h>

#include <cstddef>
#include <string>

#include "repo/address_report.hpp"
#include "repo/git_client.hpp"
#include "repo/working_copy.hpp"
#include "trap/queue.hpp"

namespace ipsnare::repo {

inline constexpr const char* kRobotName = "Blacklist Robot";
inline constexpr const char* kRobotEmail = "blacklist-robot@ipsnare.invalid";
// Pushes per cycle before a moved remote branch ends the process.
inline constexpr int kMaxPushAttempts = 5;
// The largest list file the cycle loads; a bigger blob is refused from its
// object header, before it is read.
// STAND-IN: to be replaced by the blacklist module's cap on list content.
inline constexpr std::size_t kMaxListFileBytes = 256u << 20;

// The settings the update task reads from the environment when it starts,
// in the order GIT_REPO, GIT_USER, GIT_PASS, GIT_BRANCH, REPO_FILE, and
// uses as read.
struct UpdateSettings {
  std::string url;
  git::Credentials credentials;  // as read; offered only when both parts are set
  std::string branch;
  std::string repoFile;

  static UpdateSettings fromEnvironment();
};

// What one cycle works on; all of it belongs to the update task.
struct Cycle {
  git_repository* repo;
  const UpdateSettings& settings;
  const WorkingCopy& workingCopy;
  trap::PendingQueue& queue;
  const Enrichment& enrichment;
};

// What a cycle did, for whoever reports on the task.
struct CycleOutcome {
  std::size_t taken = 0;        // records taken from the queue
  std::size_t added = 0;        // addresses appended to the list and pushed
  std::size_t listEntries = 0;  // entries of the list as pushed (or as read)
};

// Returns after "No new addresses to add" or "Update complete"; every other
// outcome is a FatalError.
CycleOutcome update(const Cycle& cycle);

}  // namespace ipsnare::repo

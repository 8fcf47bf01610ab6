// One update cycle: pull, read and decode the list, take the queue, merge,
// report, write, commit and push, retrying when the remote branch moved.
#pragma once

#include <git2.h>

#include <string>

#include "repo/git_client.hpp"

namespace ipsnare::repo {

inline constexpr const char* kRobotName = "Blacklist Robot";
inline constexpr const char* kRobotEmail = "blacklist-robot@ipsnare.invalid";
// Pushes per cycle before a moved remote branch ends the process.
inline constexpr int kMaxPushAttempts = 5;

// Returns after "No new addresses to add" or "Update complete"; every other
// outcome is a FatalError.
void update(git_repository* repo, const std::string& branch, const git::Credentials& credentials,
            const std::string& repoFile);

}  // namespace ipsnare::repo

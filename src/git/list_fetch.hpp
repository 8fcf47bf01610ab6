// Just the list file of a branch, for a host that only reads the list: a
// shallow clone of the branch tip without blobs into a private temporary
// folder, then the one blob at the path, read whole; the folder is gone
// again before the answer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/redact.hpp"
#include "git/remote_access.hpp"
#include "git/runner.hpp"

namespace ipsnare::git {

struct ListFileRequest {
  RemoteAccess remote;
  std::string branch;
  // The path inside the repository, checked and split by the caller, and
  // as the texts show it.
  std::vector<std::string> components;
  std::string path;
  // A larger file is refused before its content is read.
  std::size_t maxBytes = 0;
  // Where the clone's private folder is made (TMPDIR, else /tmp).
  std::string tempDir = "/tmp";
};

// What was found at the path: the content, or why it cannot serve as the
// list (named in `detail`, as the update cycle names it).
struct FetchedList {
  enum class Problem { None, Missing, NotRegular, TooLarge };
  Problem problem = Problem::None;
  std::string detail;
  std::string content;
};

// Fails with the GitError of the git step that failed.
GitResult<FetchedList> fetchListFile(const ListFileRequest& request, const NetworkLimits& limits,
                                     const Secrets& secrets, budget::CycleBudget& budget);

}  // namespace ipsnare::git

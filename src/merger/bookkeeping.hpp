// The merger's bookkeeping: for each inbox, the newest of its commits whose
// records are on the list. It lives in a commit of its own on a branch
// beside the list's, and moves only in the same atomic push as the list
// (each under a lease), so a merger killed at any point never claims what
// the list does not hold, and a second merger sees at once what the first
// has merged.
//
// The branch is "ipsnare-merged/<list branch>": under refs/heads/, which
// every git host lets a writer push, and outside "traps/", so no listing
// of inboxes ever takes it for one. Its commit has no parent (each round's
// replaces the last, so the branch keeps no history) and holds one file:
//
//   # ipsnare merged inboxes, format 1
//   <inbox> SP <commit> SP <commits since reset> SP <since> LF
//
// <inbox> is the inbox's name ("traps/..."), <commit> the newest merged
// commit, <commits since reset> how many commits were merged since the
// inbox was last reset to an empty commit, <since> the Unix time (the
// merger's clock) at which <commit> became the merged one. Sorted by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "git/engine.hpp"

namespace ipsnare::merger {

inline constexpr std::string_view kBookkeepingFile = "merged";
inline constexpr std::string_view kBookkeepingHeader = "# ipsnare merged inboxes, format 1\n";
// A larger file is not read: it would take a million inboxes to fill.
inline constexpr std::size_t kMaxBookkeepingBytes = 256u << 20;

// The bookkeeping branch of a list branch, as a full reference.
std::string bookkeepingRef(std::string_view listBranch);

struct MergedInbox {
  git::ObjectId commit;
  std::uint64_t sinceReset = 0;
  std::int64_t since = 0;  // Unix seconds
  friend bool operator==(const MergedInbox&, const MergedInbox&) = default;
};

// By inbox name.
using Bookkeeping = std::map<std::string, MergedInbox, std::less<>>;

std::string formatBookkeeping(const Bookkeeping& bookkeeping);

// What the file says. Lines that do not read are skipped and counted: the
// inbox they named is read again from its start, which adds nothing twice
// (the list already covers what was merged), it only costs a longer read.
struct ReadBookkeeping {
  Bookkeeping inboxes;
  std::size_t skipped = 0;
};
ReadBookkeeping readBookkeeping(std::string_view content);

}  // namespace ipsnare::merger

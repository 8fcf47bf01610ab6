// The steps that make the next version of the shared list from a commit of
// it and a batch of records: read the list file at a tree, merge the records
// the list does not cover yet, look up what the reports say of them, build
// the commit message and the day's lines, build the next tree (the list and
// the day's file, nothing else touched) and commit it as the robot. Nothing
// here talks to the remote or writes the working folder: whoever runs the
// steps decides where the records come from, what is shown and what a
// failure costs. Every failure comes back as a value.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "blacklist/blacklist.hpp"
#include "budget/cycle_budget.hpp"
#include "git/engine.hpp"
#include "repo/address_report.hpp"
#include "repo/working_copy.hpp"
#include "result/result.hpp"
#include "trap/queue.hpp"

namespace ipsnare::repo {

inline constexpr const char* kRobotName = "Blacklist Robot";
inline constexpr const char* kRobotEmail = "blacklist-robot@ipsnare.invalid";

// Where the list and the day files live in the tree, as the settings give
// them (REPO_FILE, REPO_LOG_DIR).
struct ListPaths {
  std::string repoFile;
  std::string logDir;  // empty: no per-day log
};

// The list as committed at a commit.
struct ListAtTip {
  git::ObjectId base;  // the commit
  git::ObjectId tree;  // its tree
  blacklist::structuredBlacklist entries;
};

// The regular file at the path in the tree, read whole within the list
// file's size limit; an absent file reads as nothing when `mayBeMissing`.
// Anything else on the way is refused through `refuse`.
Result<std::optional<std::string>> readTreeFile(const git::Engine& engine,
                                                budget::CycleBudget& budget,
                                                const git::ObjectId& tree,
                                                const std::vector<std::string>& components,
                                                const std::string& path, bool mayBeMissing,
                                                const git::PathRefusal& refuse);

// The list file's bytes in the tree: it must be a regular file within the
// size limit, every folder on the way a folder.
Result<std::string> readListFile(const git::Engine& engine, budget::CycleBudget& budget,
                                 const git::ObjectId& tree, const std::string& repoFile);

// The list's entries from its bytes, in the format its name says. Memory
// that decoding a large list leaves between the entries is handed back.
Result<blacklist::structuredBlacklist> decodeList(const std::string& repoFile,
                                                  const std::string& content);

// Records to add to the list, with the lookups made for them so far: a
// retried attempt reuses them instead of asking the resolvers again.
struct TakenRecords {
  std::vector<trap::QueueAddr> records;
  std::vector<std::optional<AddressFacts>> facts;  // one per record
};

// Appends every record's address that no entry covers, in the records'
// order; answers the indexes of the added records. An address twice among
// the records is added once.
Result<std::vector<std::size_t>> mergeRecords(blacklist::structuredBlacklist& entries,
                                              const std::vector<trap::QueueAddr>& records);

// Looks up, in one batch, the added records that no earlier attempt looked
// up; the lookups end `reserve` before the budget's deadline (an address
// whose facts are not in by then is reported without them).
void lookUpMissingFacts(const Enrichment& enrichment, budget::CycleBudget& budget,
                        std::chrono::milliseconds reserve, TakenRecords& taken,
                        const std::vector<std::size_t>& added);

// The commit message (header and report lines) and the per-day log text.
struct Reports {
  std::string message;
  std::string dayLog;
};

// The reports of the added records, whose facts must all be looked up.
Reports buildReports(const TakenRecords& taken, const std::vector<std::size_t>& added);

// The next tree: the tip's, with the list file replaced by the encoded
// entries and, when there is a log folder, the day's lines appended to the
// day's file. Every other entry is carried unchanged.
struct NextTree {
  git::ObjectId tree;
  std::string listBytes;          // the list file as committed
  std::optional<DayLogPath> day;  // the day's file, when there is a log folder
  std::string dayContent;         // its whole content as committed
};

// How a path the update writes is refused where the tree holds something
// else on the way: the same texts as a write in the working folder gives.
git::PathRefusal writeRefusal(const std::string& written,
                              const std::vector<std::string>& components);

Result<NextTree> buildListTree(const git::Engine& engine, budget::CycleBudget& budget,
                               const ListAtTip& list, const ListPaths& paths,
                               const std::string& dayLog, const CalendarDay& today);

// Commits the tree on the list's commit as the robot, on the local branch
// (which must still be at that commit).
Result<git::ObjectId> commitList(const git::Engine& engine, budget::CycleBudget& budget,
                                 const std::string& branch, const ListAtTip& list,
                                 const git::ObjectId& tree, const std::string& message);

}  // namespace ipsnare::repo

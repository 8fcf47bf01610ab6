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
#include <cstdint>
#include <optional>
#include <span>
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

// Why a file of the tree cannot serve. What the repository holds is outside
// input: whoever can push may place anything at the path.
enum class ListProblem {
  PathRefused,    // the setting could lead out of the working copy
  Missing,        // no such path at the branch's tip
  NotRegular,     // a folder, a link, a submodule, or a file on the way
  TooLarge,       // over the size limit
  DoesNotDecode,  // not a list in the format its extension names
};

struct FileProblem {
  ListProblem problem;
  std::string detail;  // names the path and what stands there
};

// A file read from a tree: its bytes, or nothing (a missing file that may
// be missing, or a problem).
struct TreeFile {
  std::optional<std::string> content;
  std::optional<FileProblem> problem;
};

// The regular file at the path in the tree, read whole within the list
// file's size limit; an absent file reads as nothing when `mayBeMissing`.
// Anything else at the path or on the way is a problem, its detail the
// text `refuse` gives. Errors are failures of git.
Result<TreeFile> readTreeFile(const git::Engine& engine, budget::CycleBudget& budget,
                              const git::ObjectId& tree, const std::vector<std::string>& components,
                              const std::string& path, bool mayBeMissing,
                              const git::PathRefusal& refuse);

// The list file's bytes in the tree: it must be a regular file within the
// size limit, every folder on the way a folder; anything else is a problem.
Result<TreeFile> readListFile(const git::Engine& engine, budget::CycleBudget& budget,
                              const git::ObjectId& tree, const std::string& repoFile);

// The list's entries from its bytes, in the format its name says; an error
// is a list that does not decode. Memory that decoding a large list leaves
// between the entries is handed back.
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
// the records is added once. An error is an entry the matching refuses.
Result<std::vector<std::size_t>> mergeRecords(blacklist::structuredBlacklist& entries,
                                              const std::vector<trap::QueueAddr>& records);

// The same for a batch: the merge stops before the record that would add
// an address past `maxAdded`. Answers the added records' indexes and how
// many records were merged (the rest are for a later batch).
struct MergedBatch {
  std::vector<std::size_t> added;
  std::size_t merged = 0;
};
Result<MergedBatch> mergeRecordsUpTo(blacklist::structuredBlacklist& entries,
                                     std::span<const trap::QueueAddr> records,
                                     std::size_t maxAdded);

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
  std::size_t reported = 0;  // added records the texts report, from the first
};

// The reports of the added records, whose facts must all be looked up. With
// `maxBytes`, the reports end before the record whose lines would take the
// two texts past it (the first record is always reported): the message's
// header counts the records reported.
Reports buildReports(const TakenRecords& taken, const std::vector<std::size_t>& added,
                     std::size_t maxBytes = SIZE_MAX);

// The next tree: the tip's, with the list file replaced by `listBytes` and,
// when there is a log folder, the day's lines appended to the day's file.
// Every other entry is carried unchanged.
//
// The day's file is a record beside the list, and the tip's tree is written
// by whoever can push: where it holds something the lines cannot be
// appended to (a link on the way or at the file, a file where a folder
// belongs, a folder or submodule at the file, a file at its size limit,
// pushed in advance for days to come), the tree gets the list alone, one
// warning names the path and why, and `dayLeftOut` says it. A log folder
// that crosses the list file's own path is the settings' doing, not the
// tree's, and stays a failure.
struct NextTree {
  git::ObjectId tree;
  std::optional<DayLogPath> day;          // the day's file, when the tree holds its lines
  std::string dayContent;                 // its whole content as committed
  std::optional<std::string> dayLeftOut;  // why the tip's tree kept the day's lines out
};

// The most a day's file may hold, this cycle's lines included: no more than
// a list file, so that every file the update commits is one it can read.
inline constexpr std::size_t kMaxDayFileBytes = blacklist::kMaxListFileBytes;

// How a path the update writes is refused where the tree holds something
// else on the way: the same texts as a write in the working folder gives.
git::PathRefusal writeRefusal(const std::string& written,
                              const std::vector<std::string>& components);

Result<NextTree> buildListTree(const git::Engine& engine, budget::CycleBudget& budget,
                               const ListAtTip& list, const std::string& listBytes,
                               const ListPaths& paths, const std::string& dayLog,
                               const CalendarDay& today);

// Commits the tree on the list's commit as the robot, on the local branch
// (which must still be at that commit).
Result<git::ObjectId> commitList(const git::Engine& engine, budget::CycleBudget& budget,
                                 const std::string& branch, const ListAtTip& list,
                                 const git::ObjectId& tree, const std::string& message);

}  // namespace ipsnare::repo

// The working copy "repo": its open folder and every path the update cycle
// writes or stages in it, built from their parts. Errors come back as values;
// the cycle decides which of them end the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/engine.hpp"
#include "result/result.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::repo {

// The working copy's folder, relative to the process's working directory.
inline constexpr std::string_view kWorkingCopyFolder = "repo";

// A calendar day of the local clock.
struct CalendarDay {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};

// Today, from one reading of the local clock.
CalendarDay localToday();

// The components of a path inside the working copy as a setting gives it,
// cleaned lexically: empty and "." components are dropped, so "logs",
// "logs/", "./logs" and "logs//" are one folder. An absolute path, a ".."
// component or a ".git" component (any letter case) is refused with a text
// naming the setting and its value.
Result<std::vector<std::string>> componentsInside(std::string_view setting, std::string_view value);

// Refuses a REPO_LOG_DIR that could lead out of the working copy; the cycle
// asks before it writes anything. Its day files are "repo/" followed by the
// value, so a leading "/" stays inside: "/logs" is the folder logs, as
// "./logs" is. ".." and ".git" components are refused as above.
Status checkLogDir(std::string_view logDir);

struct DayLogPath {
  // Relative to the working directory, as the setting spells the folder:
  // "repo/<dir>/<y>/<m>/<d>.txt". Only texts show it.
  std::string written;
  // Relative to the working copy, cleaned: what is opened and staged.
  std::vector<std::string> components;
  std::string staged;
};

// The day's file under the log folder, checked as checkLogDir checks it;
// numbers without leading zeros.
Result<DayLogPath> dayLogPath(std::string_view logDir, const CalendarDay& day);

// The file the trap writes into the working copy's folder right after its
// clone: only a folder that holds it (a regular file, reached without
// following a link) is the trap's own to remove. It sits beside .git, not in
// it, because compacting the object store swaps .git for a fresh clone's.
inline constexpr std::string_view kWorkingCopyMarker = ".ipsnare-working-copy";

// Left beside the working copy's folder from just before a clone until the
// marker is in it: a clone cut short (the process killed while git ran)
// leaves a folder without the marker that is still the trap's own. Nothing
// of the killed run touches it any more: git and every helper it started
// end with the trap (git/spawn.hpp).
inline constexpr std::string_view kCloneStartedMarker = ".ipsnare-clone-started";

// Removes the working copy's folder with everything in it when the trap
// made it (it holds the marker), it is empty, or it is the working copy an
// earlier build left there: a git folder whose origin is `gitRepo`, the
// user-info of either aside (an earlier build may have kept the
// credentials in the URL it wrote). That origin is read from the bytes of
// the folder's git configuration, reached without following a link, by
// git's parser through `engine`, so nothing the folder holds is run.
// Errors of the removal are ignored and a missing folder is none. Anything
// else there (a folder of someone else's, a link, a file) is left untouched
// and refused with a text naming the folder and what to do.
Status removeWorkingCopy(const git::Engine& engine, budget::CycleBudget& budget,
                         std::string_view gitRepo);

// Says, beside the folder, that a clone into it starts now.
Status markCloneStarted();

// Writes the marker into the folder the clone just made, then drops the
// clone-started marker.
Status markWorkingCopy();

class WorkingCopy {
 public:
  // Opens the folder the clone made; the list file lives at `repoFile`
  // inside it.
  static Result<WorkingCopy> open(std::string repoFile);

  // The list file's path relative to the working copy, as read and staged.
  const std::string& listPath() const { return repoFile_; }

  // Refuses a REPO_FILE that could lead out of the working copy; the cycle
  // asks before it reads the list.
  Status checkListPath() const;

  // Replaces the list file's whole content; a new file gets 0644. A failed
  // close is a failure too: the bytes may not have reached the file. A
  // symbolic link anywhere on the path is refused.
  Status writeList(std::string_view bytes) const;

  // Removes every file of the folder but `shown` (paths inside it), its
  // marker and the repository's own folder, and the folders that are left
  // empty: the folder then holds the files the index shows and nothing
  // else. Best effort; links are removed, never followed.
  void keepOnly(const std::vector<std::string>& shown) const;

  // Appends the text to the day's file under logDir with one write, making
  // the missing folders (0755; their errors show when the file is opened)
  // and the file (0644). A symbolic link anywhere on the path is refused.
  // Answers the path to stage. With `replace`, the text is the file's
  // whole new content.
  Result<std::string> appendDayLog(std::string_view logDir, const CalendarDay& day,
                                   std::string_view text, bool replace = false) const;

 private:
  WorkingCopy(sys::UniqueFd folder, std::string repoFile)
      : folder_(std::move(folder)), repoFile_(std::move(repoFile)) {}

  sys::UniqueFd folder_;
  std::string repoFile_;
};

}  // namespace ipsnare::repo

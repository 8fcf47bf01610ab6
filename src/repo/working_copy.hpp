// The working copy "repo": its open folder and every path the update cycle
// writes or stages in it, built from their parts. Errors come back as values;
// the cycle decides which of them end the process.
#pragma once

#include <string>
#include <string_view>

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

struct DayLogPath {
  std::string written;  // relative to the working directory: "repo/<dir>/<y>/<m>/<d>.txt"
  std::string staged;   // relative to the working copy: "<dir>/<y>/<m>/<d>.txt"
};

// The day's file under the log folder; numbers without leading zeros.
DayLogPath dayLogPath(std::string_view logDir, const CalendarDay& day);

// Removes the folder with everything in it; errors are ignored (a missing
// folder is none).
void removeWorkingCopy();

class WorkingCopy {
 public:
  // Opens the folder the clone made; the list file lives at `repoFile`
  // inside it.
  static Result<WorkingCopy> open(std::string repoFile);

  // The list file's path relative to the working copy, as staged.
  const std::string& listPath() const { return repoFile_; }

  // Replaces the list file's whole content; a new file gets 0644. A failed
  // close is a failure too: the bytes may not have reached the file.
  Status writeList(std::string_view bytes) const;

  // Appends the text to the day's file under logDir with one write, making
  // the missing folders (0755; their errors show when the file is opened)
  // and the file (0644). Answers the path to stage.
  Result<std::string> appendDayLog(std::string_view logDir, const CalendarDay& day,
                                   std::string_view text) const;

 private:
  WorkingCopy(sys::UniqueFd folder, std::string repoFile)
      : folder_(std::move(folder)), repoFile_(std::move(repoFile)) {}

  sys::UniqueFd folder_;
  std::string repoFile_;
};

}  // namespace ipsnare::repo

// The per-day log file: the day's report lines appended to
// "repo/<REPO_LOG_DIR>/<year>/<month>/<day>.txt" and staged.
#pragma once

#include <git2.h>

#include <string>
#include <string_view>

namespace ipsnare::repo {

struct DayLogPath {
  std::string written;  // relative to the working directory
  std::string staged;   // the written path with every "repo/" removed
};

// Year, month 1..12 and day 1..31, all without leading zeros.
DayLogPath dayLogPath(std::string_view logDir, int year, int month, int day);

// Reads REPO_LOG_DIR; when set, appends text to today's file (local clock,
// one reading) with one write and stages it. Open, write and stage failures
// end the process through the fatal path; folder creation errors are
// ignored (they show when the file is opened).
void appendDayLog(git_repository* repo, std::string_view text);

}  // namespace ipsnare::repo

// Where the process log's lines go: one descriptor and the lock that keeps
// each line whole.
//
// The process log is the one process-wide object on purpose: every thread
// writes to the sink on standard error, which is made at its first record
// and never changes or goes away. A test or a benchmark that wants the
// lines elsewhere points descriptor 2 at its file (dup2), which is one
// atomic step for the kernel: a thread writing at that moment reaches the
// old file or the new one, never a sink that is gone.
//
// A sink whose descriptor is the stream the service manager's journal reads
// (JOURNAL_STREAM names its device and inode) starts each line with the
// "<N>" syslog priority of its level, which the journal strips and keeps as
// the entry's priority; anywhere else the lines are written as laid out.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "sys/unique_fd.hpp"

namespace ipsnare::log {

// How long the fatal path waits for a writer that holds the sink's lock
// before it writes without it, and when the process ends whatever its
// writes are stuck on (a standard error that nobody drains).
inline constexpr std::chrono::seconds kFatalLockWait{2};
inline constexpr std::chrono::seconds kFatalExitDeadline{5};

class LogSink {
 public:
  explicit LogSink(sys::UniqueFd fd);
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Hands one finished line to the descriptor in a single write (a short
  // write is continued). A failure is noted on standard error ("Failed to
  // write to log, ...") and the line dropped; the answer says which.
  bool writeLine(std::string_view line) noexcept;

  // Writes the line as writeLine does, then ends the process with the status
  // while still holding the lock: nothing is written after it. When another
  // writer keeps the lock past kFatalLockWait the line is written without
  // it, and the process ends by kFatalExitDeadline in any case.
  [[noreturn]] void writeLineAndExit(std::string_view line, int status) noexcept;

  // Writes the text whole (errors ignored) and ends the process as
  // writeLineAndExit does. On a journal stream each of its lines gets the
  // priority of the fatal level.
  [[noreturn]] void writeAndExit(std::string_view text, int status) noexcept;

  int fd() const { return fd_.get(); }

  // Whether lines start with their level's "<N>" priority.
  bool journalPriorities() const { return journal_; }

 private:
  bool writeLocked(std::string_view line) noexcept;
  // Arms the deadline and takes the lock when it comes within the wait.
  void lockForExit(int status) noexcept;

  sys::UniqueFd fd_;
  bool journal_;
  std::timed_mutex mutex_;
};

// The process log's sink, on standard error. It is never destroyed, so
// records made while static objects go away still reach it. Whether its lines
// carry journal priorities is settled when it is made, at the first record.
LogSink& standardErrorSink();

}  // namespace ipsnare::log

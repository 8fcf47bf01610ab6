// Where the process log's lines go: one descriptor and the lock that keeps
// each line whole. The process starts with the standard-error sink; a test
// or a benchmark puts its own in place with ScopedLogSink.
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

// The sink on standard error that the process log starts with. It is never
// destroyed, so records made while static objects go away still reach it.
LogSink& standardErrorSink();

// The sink that records go to now.
LogSink& currentLogSink();

// A sink that takes over the process log while it lives and hands it back
// to the previous one when it goes. Scopes nest; threads that log must be
// done before the scope ends.
class ScopedLogSink : public LogSink {
 public:
  explicit ScopedLogSink(sys::UniqueFd fd);
  ~ScopedLogSink();

 private:
  LogSink* previous_;
};

}  // namespace ipsnare::log

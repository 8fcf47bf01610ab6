// Where the process log's lines go: one descriptor and the lock that keeps
// each line whole. The process starts with the standard-error sink; a test
// or a benchmark puts its own in place with ScopedLogSink.
#pragma once

#include <mutex>
#include <string_view>
#include <utility>

#include "sys/unique_fd.hpp"

namespace ipsnare::log {

class LogSink {
 public:
  explicit LogSink(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Hands one finished line to the descriptor in a single write (a short
  // write is continued). A failure is noted on standard error ("Failed to
  // write to log, ...") and the line dropped; the answer says which.
  bool writeLine(std::string_view line) noexcept;

  // Writes the line as writeLine does, then ends the process with the status
  // while still holding the lock: nothing is written after it.
  [[noreturn]] void writeLineAndExit(std::string_view line, int status) noexcept;

  // Writes the text whole (errors ignored) and ends the process under the lock.
  [[noreturn]] void writeAndExit(std::string_view text, int status) noexcept;

  int fd() const { return fd_.get(); }

 private:
  bool writeLocked(std::string_view line) noexcept;

  sys::UniqueFd fd_;
  std::mutex mutex_;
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

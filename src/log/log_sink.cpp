// The log's sinks: the single write of a finished line under the sink's lock.
#include "log/log_sink.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::log {
namespace {

// Null until a scoped sink is installed: the standard-error sink.
std::atomic<LogSink*> installed{nullptr};

}  // namespace

bool LogSink::writeLocked(std::string_view line) noexcept {
  const int err = sys::writeAll(fd_.get(), line);
  if (err == 0) return true;
  // The note goes to standard error itself, which is the sink unless a test
  // has moved the log elsewhere. It is rare enough to be built here.
  try {
    (void)sys::writeAll(STDERR_FILENO, "Failed to write to log, " + sys::errorText(err) + "\n");
  } catch (const std::bad_alloc&) {
    (void)sys::writeAll(STDERR_FILENO, "Failed to write to log\n");
  }
  return false;
}

bool LogSink::writeLine(std::string_view line) noexcept {
  std::lock_guard lock(mutex_);
  return writeLocked(line);
}

void LogSink::writeLineAndExit(std::string_view line, int status) noexcept {
  mutex_.lock();  // held until the process is gone
  (void)writeLocked(line);
  std::_Exit(status);
}

void LogSink::writeAndExit(std::string_view text, int status) noexcept {
  mutex_.lock();  // held until the process is gone
  (void)sys::writeAll(fd_.get(), text);
  std::_Exit(status);
}

LogSink& standardErrorSink() {
  static LogSink* const sink = new LogSink(sys::UniqueFd(STDERR_FILENO));
  return *sink;
}

LogSink& currentLogSink() {
  LogSink* sink = installed.load(std::memory_order_acquire);
  return sink != nullptr ? *sink : standardErrorSink();
}

ScopedLogSink::ScopedLogSink(sys::UniqueFd fd)
    : LogSink(std::move(fd)), previous_(installed.exchange(this, std::memory_order_acq_rel)) {}

ScopedLogSink::~ScopedLogSink() { installed.store(previous_, std::memory_order_release); }

}  // namespace ipsnare::log

// The log's sinks: the single write of a finished line under the sink's lock,
// and the bounded way out of the fatal path.
#include "log/log_sink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>

#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::log {
namespace {

// The fatal level's syslog priority (crit), for the fatal text's lines.
constexpr std::string_view kFatalPriority = "<2>";
// A write failure is an error (err).
constexpr std::string_view kErrorPriority = "<3>";

// JOURNAL_STREAM is "<device>:<inode>" of the stream the journal reads; it
// is inherited by children whose standard error goes elsewhere, so it
// counts only when the descriptor really is that stream.
bool isJournalStream(int fd) {
  // Read once, when the first record makes the sink; nothing writes the
  // environment once the settings are read.
  const char* value = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return false;
  const std::string_view text(value);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  const char* end = text.data() + text.size();
  const auto dev = std::from_chars(text.data(), text.data() + colon, device);
  const auto ino = std::from_chars(text.data() + colon + 1, end, inode);
  if (dev.ec != std::errc() || dev.ptr != text.data() + colon || ino.ec != std::errc() ||
      ino.ptr != end)
    return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// The status the process ends with when the fatal path's deadline passes.
volatile std::sig_atomic_t deadlineStatus = 1;

extern "C" void endAtDeadline(int) { ::_exit(deadlineStatus); }

// From here on the process ends within kFatalExitDeadline, even when every
// write it tries blocks for ever: SIGALRM ends it with the status.
void armExitDeadline(int status) noexcept {
  deadlineStatus = status;
  struct sigaction action {};
  action.sa_handler = endAtDeadline;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  (void)::pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  ::alarm(static_cast<unsigned>(kFatalExitDeadline.count()));
}

// The text with the priority in front of each of its lines.
std::string withPriorityPerLine(std::string_view text, std::string_view priority) {
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    const auto feed = text.find('\n', start);
    const auto end = feed == std::string_view::npos ? text.size() : feed + 1;
    out += priority;
    out += text.substr(start, end - start);
    start = end;
  }
  return out;
}

}  // namespace

LogSink::LogSink(sys::UniqueFd fd) : fd_(std::move(fd)), journal_(isJournalStream(fd_.get())) {}

bool LogSink::writeLocked(std::string_view line) noexcept {
  const int err = sys::writeAll(fd_.get(), line);
  if (err == 0) return true;
  // The note goes to standard error itself, which is the process log's
  // sink; a sink of its own (a test's) still notes there. It is rare enough
  // to be built here.
  const std::string_view priority = journal_ ? kErrorPriority : std::string_view();
  try {
    (void)sys::writeAll(STDERR_FILENO, std::string(priority) + "Failed to write to log, " +
                                           sys::errorText(err) + "\n");
  } catch (const std::bad_alloc&) {
    (void)sys::writeAll(STDERR_FILENO, "Failed to write to log\n");
  }
  return false;
}

bool LogSink::writeLine(std::string_view line) noexcept {
  std::lock_guard lock(mutex_);
  return writeLocked(line);
}

void LogSink::lockForExit(int status) noexcept {
  armExitDeadline(status);
  // Held until the process is gone. A writer stuck in its write (a pipe
  // nobody drains) keeps it for ever: then the text goes without it.
  (void)mutex_.try_lock_for(kFatalLockWait);
}

void LogSink::writeLineAndExit(std::string_view line, int status) noexcept {
  lockForExit(status);
  (void)writeLocked(line);
  std::_Exit(status);
}

void LogSink::writeAndExit(std::string_view text, int status) noexcept {
  lockForExit(status);
  if (journal_) {
    try {
      (void)sys::writeAll(fd_.get(), withPriorityPerLine(text, kFatalPriority));
      std::_Exit(status);
    } catch (const std::bad_alloc&) {
    }
  }
  (void)sys::writeAll(fd_.get(), text);
  std::_Exit(status);
}

LogSink& standardErrorSink() {
  static LogSink* const sink = new LogSink(sys::UniqueFd(STDERR_FILENO));
  return *sink;
}

}  // namespace ipsnare::log

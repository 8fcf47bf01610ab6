// The process log: one leveled log on standard error, one line per record,
// in a key=value layout (time, level, msg, then the fields sorted by key).
//
// A record is laid out in full in the calling thread, before the sink's lock
// is taken; the lock is held only for the single write of the finished line.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "log/log_sink.hpp"

namespace ipsnare::log {

enum class LogLevel : std::uint8_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// One field of a record. Both texts are only read during the logging call.
struct LogField {
  std::string_view key;
  std::string_view value;
};

// Stores the threshold; a record is written when its level <= threshold.
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);

void logMessage(LogLevel level, std::string_view message);
void logRecord(LogLevel level, std::string_view message, std::span<const LogField> fields);

// Ends the process with exit status 1 after writing a "fatal" record,
// whether or not the write succeeds.
[[noreturn]] void logFatal(std::string_view message);
// The same with another exit status.
[[noreturn]] void logFatalAndExit(std::string_view message, int status);

// The catch-all of the main thread, and of any thread without its own: from
// here on an exception nobody catches ends the process with a fatal record
// ("unexpected failure: <what>") instead of an abort. The record is written
// where the exception was thrown, before any unwinding, so no destructor
// waits for tasks that never end. Called once, first thing in main.
void endUncaughtExceptionsWithFatalRecord();

// Writes the text whole to the log's stream, with the log's lock held so
// that no record can cut into it, and ends the process with the status while
// still holding the lock. The update task's fatal text goes this way. Both
// exits are bounded: a writer stuck with the lock delays them a few seconds
// at most (see LogSink).
[[noreturn]] void exitWithText(std::string_view text, int status);

// --- message formatting: "%s" takes the next argument's text, "%d" the next
// integer in decimal; every other character is copied.
namespace detail {
// An argument as the formatter sees it: a view of a text, or an integer
// that is written out only when the message is built.
class FormatArg {
 public:
  FormatArg(std::string_view s) : text_(s) {}
  FormatArg(const std::string& s) : text_(s) {}
  FormatArg(const char* s) : text_(s) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) FormatArg(I v) : kind_(Kind::Signed), signed_(v) {}
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArg(I v)
      : kind_(Kind::Unsigned), unsigned_(v) {}

  // At most this many characters.
  std::size_t bound() const;
  // Writes the text at out; answers its end.
  char* put(char* out) const;

 private:
  enum class Kind : std::uint8_t { Text, Signed, Unsigned };
  Kind kind_ = Kind::Text;
  std::string_view text_;
  long long signed_ = 0;
  unsigned long long unsigned_ = 0;
};

// Appends the message built from the format to `out`.
void appendFormatted(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

void logFormattedRecord(LogLevel level, std::span<const LogField> fields, std::string_view fmt,
                        std::initializer_list<FormatArg> args);
}  // namespace detail

template <class... Args>
std::string formatMessage(std::string_view fmt, const Args&... args) {
  std::string out;
  const std::initializer_list<detail::FormatArg> list{detail::FormatArg(args)...};
  detail::appendFormatted(out, fmt, std::span(list.begin(), list.size()));
  return out;
}

// The message is only built when the level is enabled.
template <class... Args>
void logFormatted(LogLevel level, std::string_view fmt, const Args&... args) {
  if (!logEnabled(level)) return;
  detail::logFormattedRecord(level, {}, fmt, {detail::FormatArg(args)...});
}

template <class... Args>
void logWithFields(std::initializer_list<LogField> fields, LogLevel level, std::string_view fmt,
                   const Args&... args) {
  if (!logEnabled(level)) return;
  detail::logFormattedRecord(level, std::span(fields.begin(), fields.size()), fmt,
                             {detail::FormatArg(args)...});
}

// --- pieces of the line layout, exposed for tests and for the reports that
// print times in the same form.

// RFC 3339 in the local time zone, whole seconds, "Z" or "+hh:mm".
std::string formatRfc3339Local(std::chrono::system_clock::time_point t);

// The local clock's "hh:mm:ss" (or "hh:mm"), for status texts.
std::string formatLocalClock(std::chrono::system_clock::time_point t, bool seconds = true);

// A value bare when it only holds [A-Za-z0-9-._/@^+] (or is empty), else quoted.
std::string quoteValue(std::string_view value);
// The same, appended to `out`.
void appendQuoted(std::string& out, std::string_view value);

// The full line including its final line feed.
std::string formatLogLine(std::chrono::system_clock::time_point t, LogLevel level,
                          std::string_view message, std::span<const LogField> fields);

std::string_view levelName(LogLevel level);

}  // namespace ipsnare::log

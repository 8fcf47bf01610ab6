// The process log: one leveled log on standard error, one line per record,
// in a key=value layout (time, level, msg, then the fields sorted by key).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

struct LogField {
  std::string key;
  std::string value;
};

// Stores the threshold; a record is written when its level <= threshold.
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);

void logMessage(LogLevel level, std::string_view message);
void logRecord(LogLevel level, std::string_view message, std::vector<LogField> fields);

// Ends the process with exit status 1 after writing a "fatal" record,
// whether or not the write succeeds.
[[noreturn]] void logFatal(std::string_view message);

// Writes the text whole to the log's stream, with the log's lock held so
// that no record can cut into it, and ends the process with the status while
// still holding the lock. The update task's fatal text goes this way.
[[noreturn]] void exitWithText(std::string_view text, int status);

// --- message formatting: "%s" takes the next argument's text, "%d" the next
// integer in decimal; every other character is copied.
namespace detail {
struct FormatArg {
  std::string text;
  FormatArg(std::string_view s) : text(s) {}
  FormatArg(const std::string& s) : text(s) {}
  FormatArg(const char* s) : text(s) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I v) : text(std::to_string(v)) {}
};
std::string format(std::string_view fmt, const std::vector<FormatArg>& args);
}  // namespace detail

template <class... Args>
std::string formatMessage(std::string_view fmt, const Args&... args) {
  return detail::format(fmt, {detail::FormatArg(args)...});
}

// The message is only built when the level is enabled.
template <class... Args>
void logFormatted(LogLevel level, std::string_view fmt, const Args&... args) {
  if (!logEnabled(level)) return;
  logRecord(level, formatMessage(fmt, args...), {});
}

template <class... Args>
void logWithFields(std::vector<LogField> fields, LogLevel level, std::string_view fmt,
                   const Args&... args) {
  if (!logEnabled(level)) return;
  logRecord(level, formatMessage(fmt, args...), std::move(fields));
}

// --- pieces of the line layout, exposed for tests and for the reports that
// print times in the same form.

// RFC 3339 in the local time zone, whole seconds, "Z" or "+hh:mm".
std::string formatRfc3339Local(std::chrono::system_clock::time_point t);

// A value bare when it only holds [A-Za-z0-9-._/@^+] (or is empty), else quoted.
std::string quoteValue(std::string_view value);

// The full line including its final line feed.
std::string formatLogLine(std::chrono::system_clock::time_point t, LogLevel level,
                          std::string_view message, std::vector<LogField> fields);

std::string_view levelName(LogLevel level);

namespace testing {
// Sends the log to another file descriptor (tests); -1 restores stderr.
void setLogFd(int fd);
}  // namespace testing

}  // namespace ipsnare::log

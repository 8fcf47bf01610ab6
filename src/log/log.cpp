// The process log: threshold, line layout, and the single-write sink.
#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::log {
namespace {

// Info until start-up raises it to trace.
std::atomic<LogLevel> threshold{LogLevel::Info};
std::atomic<int> sinkFd{STDERR_FILENO};
std::mutex writeMutex;

// Hands the whole line to the descriptor; a short write is continued, a
// failure reported once and the record dropped.
bool writeLine(const std::string& line) {
  const int err = sys::writeAll(sinkFd.load(), line);
  if (err == 0) return true;
  // The note goes to standard error itself, which is the sink unless a test
  // has moved the log elsewhere.
  (void)sys::writeAll(STDERR_FILENO, "Failed to write to log, " + sys::errorText(err) + "\n");
  return false;
}

void emit(std::chrono::system_clock::time_point t, LogLevel level, std::string_view message,
          std::vector<LogField> fields) {
  std::lock_guard lock(writeMutex);
  writeLine(formatLogLine(t, level, message, std::move(fields)));
}

}  // namespace

void setLogLevel(LogLevel level) { threshold.store(level); }

bool logEnabled(LogLevel level) {
  return static_cast<unsigned>(level) <= static_cast<unsigned>(threshold.load());
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Panic: return "panic";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "unknown";
}

std::string formatRfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; the layout wants whole seconds truncated.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string formatLogLine(std::chrono::system_clock::time_point t, LogLevel level,
                          std::string_view message, std::vector<LogField> fields) {
  std::string line;
  line.reserve(64 + message.size());
  line += "time=";
  line += quoteValue(formatRfc3339Local(t));
  line += " level=";
  line += quoteValue(levelName(level));
  if (!message.empty()) {
    line += " msg=";
    line += quoteValue(message);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const LogField& a, const LogField& b) { return a.key < b.key; });
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += quoteValue(f.value);
  }
  line += '\n';
  return line;
}

void logMessage(LogLevel level, std::string_view message) {
  if (!logEnabled(level)) return;
  emit(std::chrono::system_clock::now(), level, message, {});
}

void logRecord(LogLevel level, std::string_view message, std::vector<LogField> fields) {
  if (!logEnabled(level)) return;
  emit(std::chrono::system_clock::now(), level, message, std::move(fields));
}

void logFatal(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::string line;
  if (logEnabled(LogLevel::Fatal)) line = formatLogLine(now, LogLevel::Fatal, message, {});
  std::lock_guard lock(writeMutex);
  if (!line.empty()) writeLine(line);
  // Other tasks stop where they are: no record after this one.
  std::_Exit(1);
}

void exitWithText(std::string_view text, int status) {
  std::lock_guard lock(writeMutex);
  (void)sys::writeAll(sinkFd.load(), text);
  std::_Exit(status);
}

namespace detail {
std::string format(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd')) {
      if (next < args.size()) {
        out += args[next].text;
      } else {
        out += "%!";
        out += fmt[i + 1];
        out += "(MISSING)";
      }
      ++next;
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}
}  // namespace detail

namespace testing {
void setLogFd(int fd) { sinkFd.store(fd < 0 ? STDERR_FILENO : fd); }
}  // namespace testing

}  // namespace ipsnare::log

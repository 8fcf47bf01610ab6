// The process log: threshold, line layout and the records.
//
// A record is laid out in the calling thread, in a buffer that the thread
// keeps from one record to the next, and only the finished line goes to the
// sink's lock. The time text is made once per second per thread: within a
// second every line of a thread shares it.
#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>

#include "log/quote.hpp"

namespace ipsnare::log {
namespace {

// Info until start-up raises it to trace.
std::atomic<LogLevel> threshold{LogLevel::Info};

// Writes the number with at least `width` digits, zero-padded.
char* putDigits(char* out, unsigned value, int width) {
  char digits[10];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto n = end - digits; n < width; ++n) *out++ = '0';
  return std::copy(digits, end, out);
}

// RFC 3339 with whole seconds in the local zone, written at `out` (at least
// 40 bytes); answers the end.
char* putRfc3339Local(char* out, std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year >= 0 && year <= 9999) {
    out = putDigits(out, static_cast<unsigned>(year), 4);
  } else {
    out = std::to_chars(out, out + 12, year).ptr;
  }
  *out++ = '-';
  out = putDigits(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *out++ = '-';
  out = putDigits(out, static_cast<unsigned>(tm.tm_mday), 2);
  *out++ = 'T';
  out = putDigits(out, static_cast<unsigned>(tm.tm_hour), 2);
  *out++ = ':';
  out = putDigits(out, static_cast<unsigned>(tm.tm_min), 2);
  *out++ = ':';
  out = putDigits(out, static_cast<unsigned>(tm.tm_sec), 2);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    *out++ = 'Z';
    return out;
  }
  *out++ = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out = putDigits(out, static_cast<unsigned>(off / 3600), 2);
  *out++ = ':';
  out = putDigits(out, static_cast<unsigned>((off / 60) % 60), 2);
  return out;
}

// Whole seconds, cut toward the past (never rounded into the next second).
std::time_t wholeSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Fields are few (the trap's record has three, already in order): an
// insertion sort over pointers on the stack keeps them stable and costs
// nothing when they come sorted.
class SortedFields {
 public:
  explicit SortedFields(std::span<const LogField> fields) : size_(fields.size()) {
    if (size_ > kOnStack) {
      onHeap_ = std::make_unique<const LogField*[]>(size_);
      order_ = onHeap_.get();
    }
    for (std::size_t i = 0; i < size_; ++i) {
      const LogField* f = &fields[i];
      std::size_t j = i;
      for (; j > 0 && f->key < order_[j - 1]->key; --j) order_[j] = order_[j - 1];
      order_[j] = f;
    }
  }
  const LogField* const* begin() const { return order_; }
  const LogField* const* end() const { return order_ + size_; }

 private:
  static constexpr std::size_t kOnStack = 16;
  std::size_t size_;
  const LogField* onStack_[kOnStack];
  const LogField** order_ = onStack_;
  std::unique_ptr<const LogField*[]> onHeap_;
};

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

constexpr std::size_t kTimeRoom = 48;     // `time="` + RFC 3339 + `"`, with room to spare
constexpr std::size_t kPriorityRoom = 3;  // "<N>"

// The syslog priority of a level as the journal reads it from a line's
// "<N>" prefix. Panic stays below emerg, which the journal sends to every
// terminal.
std::string_view journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Panic: return "<1>";
    case LogLevel::Fatal: return "<2>";
    case LogLevel::Error: return "<3>";
    case LogLevel::Warning: return "<4>";
    case LogLevel::Info: return "<6>";
    case LogLevel::Debug:
    case LogLevel::Trace: return "<7>";
  }
  return "<6>";
}

// Room for the line after its time value, at worst.
std::size_t roomAfterTime(std::string_view message, std::span<const LogField> fields) {
  constexpr std::string_view kLongestKeys = " level=warning msg=";
  std::size_t room = kLongestKeys.size() + quotedBound(message.size()) + 1;
  for (const LogField& f : fields) room += 2 + f.key.size() + quotedBound(f.value.size());
  return room;
}

// The line after its time value: level, msg, fields and the line feed.
char* putLineAfterTime(char* out, LogLevel level, std::string_view message,
                       std::span<const LogField> fields) {
  // Level names are all bare: no quoting to look for.
  out = put(out, " level=");
  out = put(out, levelName(level));
  if (!message.empty()) {
    out = put(out, " msg=");
    out = putQuoted(out, message);
  }
  for (const LogField* f : SortedFields(fields)) {
    *out++ = ' ';
    out = put(out, f->key);
    *out++ = '=';
    out = putQuoted(out, f->value);
  }
  *out++ = '\n';
  return out;
}

// A buffer that grows to the largest text written into it and stays.
class Scratch {
 public:
  char* room(std::size_t size) {
    if (size > size_) {
      size_ = std::max<std::size_t>(size, 2 * size_);
      data_ = std::make_unique_for_overwrite<char[]>(size_);
    }
    return data_.get();
  }
  // A rare huge record should not stay with the thread for ever.
  void trim() {
    constexpr std::size_t kKeep = 64 * 1024;
    if (size_ > kKeep) {
      data_.reset();
      size_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// What a thread keeps between its records.
struct ThreadLog {
  Scratch line;
  Scratch message;
  // The time text of the second last logged by this thread, with its key
  // and quotes: `time="2024-05-17T09:41:07+02:00"`. The zone is read when
  // the second changes; the process never changes its zone while it runs.
  std::time_t second = std::numeric_limits<std::time_t>::min();
  char timeText[kTimeRoom];
  std::size_t timeLength = 0;

  std::string_view timePair(std::time_t now) {
    if (now != second) {
      char* end = put(timeText, "time=\"");
      end = putRfc3339Local(end, now);
      *end++ = '"';
      timeLength = static_cast<std::size_t>(end - timeText);
      second = now;
    }
    return {timeText, timeLength};
  }

  void trim() {
    line.trim();
    message.trim();
  }
};

ThreadLog& threadLog() {
  thread_local ThreadLog state;
  return state;
}

// The line of a record made now, in the thread's buffer, for the sink.
std::string_view layOutNow(ThreadLog& state, const LogSink& sink, LogLevel level,
                           std::string_view message, std::span<const LogField> fields) {
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);  // the clock of system_clock, whole seconds
  const std::time_t now = clock.tv_sec;
  char* const start = state.line.room(kPriorityRoom + kTimeRoom + roomAfterTime(message, fields));
  char* end = start;
  if (sink.journalPriorities()) end = put(end, journalPriority(level));
  end = put(end, state.timePair(now));
  end = putLineAfterTime(end, level, message, fields);
  return {start, static_cast<std::size_t>(end - start)};
}

void writeRecord(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  ThreadLog& state = threadLog();
  LogSink& sink = standardErrorSink();
  sink.writeLine(layOutNow(state, sink, level, message, fields));
  state.trim();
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
  char buf[48];
  char* end = putRfc3339Local(buf, wholeSeconds(t));
  return std::string(buf, end);
}

std::string formatLocalClock(std::chrono::system_clock::time_point t, bool seconds) {
  const std::time_t whole = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&whole, &local);
  char text[16];
  std::strftime(text, sizeof text, seconds ? "%H:%M:%S" : "%H:%M", &local);
  return text;
}

std::string formatLogLine(std::chrono::system_clock::time_point t, LogLevel level,
                          std::string_view message, std::span<const LogField> fields) {
  std::string line = "time=";
  appendQuoted(line, formatRfc3339Local(t));
  const std::size_t start = line.size();
  line.resize(start + roomAfterTime(message, fields));
  char* const end = putLineAfterTime(line.data() + start, level, message, fields);
  line.resize(static_cast<std::size_t>(end - line.data()));
  return line;
}

void logMessage(LogLevel level, std::string_view message) {
  if (!logEnabled(level)) return;
  writeRecord(level, message, {});
}

void logRecord(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  if (!logEnabled(level)) return;
  writeRecord(level, message, fields);
}

void logFatal(std::string_view message) { logFatalAndExit(message, 1); }

void logFatalAndExit(std::string_view message, int status) {
  LogSink& sink = standardErrorSink();
  if (!logEnabled(LogLevel::Fatal)) sink.writeAndExit({}, status);
  // Other tasks stop where they are: no record after this one.
  sink.writeLineAndExit(layOutNow(threadLog(), sink, LogLevel::Fatal, message, {}), status);
}

namespace {
[[noreturn]] void fatalRecordForUncaughtException() noexcept {
  try {
    if (const std::exception_ptr current = std::current_exception())
      std::rethrow_exception(current);
  } catch (const std::exception& error) {
    logFatal(std::string("unexpected failure: ") + error.what());
  } catch (...) {
  }
  logFatal("unexpected failure");
}
}  // namespace

void endUncaughtExceptionsWithFatalRecord() { std::set_terminate(fatalRecordForUncaughtException); }

void exitWithText(std::string_view text, int status) {
  standardErrorSink().writeAndExit(text, status);
}

namespace detail {

std::size_t FormatArg::bound() const {
  return kind_ == Kind::Text ? text_.size() : 20;  // the longest 64-bit integer
}

char* FormatArg::put(char* out) const {
  switch (kind_) {
    case Kind::Text: return log::put(out, text_);
    case Kind::Signed: return std::to_chars(out, out + 20, signed_).ptr;
    case Kind::Unsigned: return std::to_chars(out, out + 20, unsigned_).ptr;
  }
  return out;
}

std::size_t formattedBound(std::string_view fmt, std::span<const FormatArg> args) {
  // A placeholder without its argument becomes "%!s(MISSING)": six times
  // its two characters.
  std::size_t bound = 6 * fmt.size();
  for (const FormatArg& arg : args) bound += arg.bound();
  return bound;
}

char* putFormatted(char* out, std::string_view fmt, std::span<const FormatArg> args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size();) {
    std::size_t pct = i;  // formats are short: no call out for the search
    while (pct < fmt.size() && fmt[pct] != '%') ++pct;
    out = log::put(out, fmt.substr(i, pct - i));
    if (pct == fmt.size()) break;
    if (pct + 1 < fmt.size() && (fmt[pct + 1] == 's' || fmt[pct + 1] == 'd')) {
      if (next < args.size()) {
        out = args[next].put(out);
      } else {
        out = log::put(out, "%!");
        *out++ = fmt[pct + 1];
        out = log::put(out, "(MISSING)");
      }
      ++next;
      i = pct + 2;
    } else {
      *out++ = '%';
      i = pct + 1;
    }
  }
  return out;
}

void appendFormatted(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  const std::size_t start = out.size();
  out.resize(start + formattedBound(fmt, args));
  char* const end = putFormatted(out.data() + start, fmt, args);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void logFormattedRecord(LogLevel level, std::span<const LogField> fields, std::string_view fmt,
                        std::initializer_list<FormatArg> args) {
  ThreadLog& state = threadLog();
  const std::span<const FormatArg> list(args.begin(), args.size());
  char* const start = state.message.room(formattedBound(fmt, list));
  char* const end = putFormatted(start, fmt, list);
  writeRecord(level, std::string_view(start, static_cast<std::size_t>(end - start)), fields);
}

}  // namespace detail

}  // namespace ipsnare::log

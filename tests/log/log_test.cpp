// The process log: quoting, line layout, time zones, threshold, write
// failures, the fatal exit, concurrent writers, the journal's priorities and
// the fatal path past a stuck writer.
#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/memory_file.hpp"

using namespace ipsnare::log;
using namespace std::chrono;

namespace {

using ipsnare::fixtures::CapturedLog;
using ipsnare::fixtures::memoryFile;
using ipsnare::fixtures::readWhole;

// Captures the log in a memory file for the life of the fixture.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sink_.fd(), 0);
    setLogLevel(LogLevel::Trace);
  }
  std::string captured() const { return sink_.text(); }
  CapturedLog sink_;
};

void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// 2024-05-17T07:41:07Z
const system_clock::time_point kTime = system_clock::from_time_t(1715931667);

}  // namespace

struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, MatchesTheEscapeTable) { EXPECT_EQ(quoteValue(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, Quote,
    ::testing::Values(
        QuoteCase{"Empty", "", ""}, QuoteCase{"BareSet", "aZ09-._/@^+", "aZ09-._/@^+"},
        QuoteCase{"Ipv4", "203.0.113.7", "203.0.113.7"}, QuoteCase{"Space", "a b", R"("a b")"},
        QuoteCase{"Colon", "203.0.113.7:51514", R"("203.0.113.7:51514")"},
        QuoteCase{"OtherAsciiPunct", "a=b%c,d", R"("a=b%c,d")"},
        QuoteCase{"DoubleQuote", "say \"hi\"", R"("say \"hi\"")"},
        QuoteCase{"Backslash", "a\\b", R"("a\\b")"},
        QuoteCase{"NamedControls", "\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
        QuoteCase{"OtherControls", std::string("\x00\x01\x1b\x1f\x7f", 5),
                  R"("\x00\x01\x1b\x1f\x7f")"},
        QuoteCase{"TrailingLineFeed", "done\n", R"("done\n")"},
        QuoteCase{"NonAsciiLetter", "Zürich", "\"Zürich\""}, QuoteCase{"Cjk", "東京", "\"東京\""},
        QuoteCase{"EmojiSymbol", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        QuoteCase{"CombiningMark", "e\xCC\x81", "\"e\xCC\x81\""},
        QuoteCase{"InvalidByte",
                  "a\xff"
                  "b",
                  R"("a\xffb")"},
        QuoteCase{"LoneContinuation", "\x80", R"("\x80")"},
        QuoteCase{"CutSequence", "\xE6\x9D", R"("\xe6\x9d")"},
        QuoteCase{"Overlong", "\xC0\xAF", R"("\xc0\xaf")"},
        QuoteCase{"Surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"NoBreakSpace", "\xC2\xA0", R"("\u00a0")"},
        QuoteCase{"ZeroWidthSpace", "\xE2\x80\x8B", R"("\u200b")"},
        QuoteCase{"LineSeparator", "\xE2\x80\xA8", R"("\u2028")"},
        QuoteCase{"C1Control", "\xC2\x85", R"("\u0085")"},
        QuoteCase{"Unassigned", "\xCD\xB8", R"("\u0378")"},
        QuoteCase{"PrivateUseAstral", "\xF3\xB0\x80\x80", R"("\U000f0000")"},
        QuoteCase{"TagCharacter", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
        // Escapes in the middle of long plain runs, at and off word edges.
        QuoteCase{"LongRunsAroundEscapes",
                  "0123456789abcdef\"0123456\t89abcd\xC3\xA9"
                  "f0123456789abcdef\x7f"
                  "0123456789abcd\\",
                  R"("0123456789abcdef\"0123456\t89abcdéf0123456789abcdef\x7f0123456789abcd\\")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogLine, LayoutOrderAndEmptyParts) {
  setZone("UTC0");
  struct Case {
    std::string message;
    std::vector<LogField> fields;
    std::string line;
  } cases[] = {
      {"Starting the application",
       {},
       R"(time="2024-05-17T07:41:07Z" level=info msg="Starting the application")"},
      {"", {}, R"(time="2024-05-17T07:41:07Z" level=info)"},
      {"bare", {{"k", ""}}, R"(time="2024-05-17T07:41:07Z" level=info msg=bare k=)"},
      {"Got request from 203.0.113.7:51514, blacklisting",
       {{"server", ":2222"}, {"ip", "203.0.113.7"}, {"remote", "203.0.113.7:51514"}},
       R"(time="2024-05-17T07:41:07Z" level=info msg="Got request from 203.0.113.7:51514, blacklisting" ip=203.0.113.7 remote="203.0.113.7:51514" server=":2222")"},
      {"two\nlines",
       {{"b", "x y"}, {"a", "\t"}},
       R"(time="2024-05-17T07:41:07Z" level=info msg="two\nlines" a="\t" b="x y")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatLogLine(kTime, LogLevel::Info, c.message, c.fields), c.line + "\n");
}

TEST(LogLine, LevelNames) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(levelName(static_cast<LogLevel>(i)), names[i]);
}

TEST(LogTime, ZoneOffsets) {
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2024-05-17T07:41:07Z"},
      {"IST-5:30", "2024-05-17T13:11:07+05:30"},
      {"NST3:30", "2024-05-17T04:11:07-03:30"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-17T09:41:07+02:00"},
  };
  for (const auto& c : cases) {
    setZone(c.tz);
    EXPECT_EQ(formatRfc3339Local(kTime), c.text) << c.tz;
  }
  setZone("UTC0");
  // Fractions are cut, never rounded up into the next second.
  EXPECT_EQ(formatRfc3339Local(kTime + milliseconds(999)), "2024-05-17T07:41:07Z");
}

TEST(LogFormat, Placeholders) {
  EXPECT_EQ(formatMessage("Listening on addr %s", ""), "Listening on addr ");
  EXPECT_EQ(formatMessage("Queue full, dropped %d addresses", 12),
            "Queue full, dropped 12 addresses");
  EXPECT_EQ(formatMessage("%s=%d%%x %q", std::string("a"), -3), "a=-3%%x %q");
}

TEST_F(LogCapture, ThresholdFiltersAndSkipsBuildingTheMessage) {
  struct Probe {
    int* built;
    operator std::string() const {
      ++*built;
      return "probe";
    }
  };
  int built = 0;
  setLogLevel(LogLevel::Info);
  logFormatted(LogLevel::Debug, "debug %s", Probe{&built});
  logFormatted(LogLevel::Trace, "trace %s", Probe{&built});
  logMessage(LogLevel::Trace, "trace");
  EXPECT_EQ(built, 0);
  EXPECT_EQ(captured(), "");

  logFormatted(LogLevel::Warning, "warning %s", Probe{&built});
  EXPECT_EQ(built, 1);
  setLogLevel(LogLevel::Trace);
  logMessage(LogLevel::Trace, "now");
  std::string out = captured();
  EXPECT_NE(out.find(R"(level=warning msg="warning probe")"), std::string::npos) << out;
  EXPECT_NE(out.find("level=trace msg=now\n"), std::string::npos) << out;
}

TEST_F(LogCapture, FieldsGoThroughTheQuotingRule) {
  logWithFields({{"remote", "[2001:db8::1]:4711"}, {"ip", "203.0.113.7"}}, LogLevel::Info,
                "Got request from %s", "x\"y");
  std::string out = captured();
  EXPECT_NE(
      out.find(
          R"( level=info msg="Got request from x\"y" ip=203.0.113.7 remote="[2001:db8::1]:4711")"
          "\n"),
      std::string::npos)
      << out;
}

// A sink that cannot write notes it on standard error, where the process
// log goes on.
TEST_F(LogCapture, FailedWriteIsReportedOnStderrAndLoggingGoesOn) {
  LogSink readOnly(ipsnare::sys::UniqueFd(open("/dev/null", O_RDONLY)));
  ASSERT_GE(readOnly.fd(), 0);
  EXPECT_FALSE(readOnly.writeLine("lost\n"));
  logMessage(LogLevel::Info, "kept");
  const std::string out = captured();
  EXPECT_EQ(out.rfind("Failed to write to log, Bad file descriptor\ntime=", 0), 0u) << out;
  EXPECT_NE(out.find("msg=kept\n"), std::string::npos) << out;
}

// Every byte escaped is the most room a record can take.
TEST_F(LogCapture, RecordOfNothingButEscapesIsWrittenWhole) {
  const std::string invalid(300, '\xff'), controls(200, '\x01');
  logWithFields({{"k", controls}}, LogLevel::Warning, "%s", invalid);
  std::string expected = " level=warning msg=\"";
  for (int i = 0; i < 300; ++i) expected += "\\xff";
  expected += "\" k=\"";
  for (int i = 0; i < 200; ++i) expected += "\\x01";
  expected += "\"\n";
  const std::string out = captured();
  ASSERT_GT(out.size(), expected.size());
  EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
}

// Pointing the log elsewhere while another thread logs: every line reaches
// one of the files whole, and nothing the writer holds goes away under it.
TEST_F(LogCapture, RedirectingWhileAnotherThreadLogsLosesNoLine) {
  constexpr int kLines = 3000;
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; i < kLines; ++i) logFormatted(LogLevel::Info, "line %d", i);
    done = true;
  });
  // One file takes every redirection; it is read once the writer is done,
  // since a write that began before the log pointed back may still land.
  const ipsnare::sys::UniqueFd elsewhere = memoryFile();
  while (!done) {
    CapturedLog inner(ipsnare::sys::UniqueFd(::dup(elsewhere.get())));
    std::this_thread::yield();
  }
  writer.join();
  const std::string all = captured() + readWhole(elsewhere.get());
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kLines);
  for (int i : {0, kLines / 2, kLines - 1})
    EXPECT_NE(all.find("msg=\"line " + std::to_string(i) + "\"\n"), std::string::npos) << i;
}

// The time text of a record is made once per second and thread; it must
// read exactly as the uncached form around it. A fresh thread starts with
// no time text of its own, so the zone set here is the one it sees.
TEST_F(LogCapture, RecordTimeIsTheLocalTimeOfTheCall) {
  for (const char* zone : {"IST-5:30", "UTC0"}) {
    setZone(zone);
    const size_t start = captured().size();
    std::string before, after;
    std::thread([&] {
      for (int i = 0; i < 3; ++i) {
        before = formatRfc3339Local(system_clock::now());
        logMessage(LogLevel::Info, "tick");
        after = formatRfc3339Local(system_clock::now());
      }
    }).join();
    const std::string out = captured().substr(start);
    const std::string last = out.substr(out.rfind("time=\""));
    const std::string text = last.substr(6, last.find('"', 6) - 6);
    EXPECT_TRUE(text == before || text == after) << zone << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
  }
}

TEST_F(LogCapture, ConcurrentRecordsNeverInterleave) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::jthread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logFormatted(LogLevel::Info, "t%d %s", t, payload);
    });
  threads.clear();
  std::string out = captured();
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(out.data() + start, nl - start);
    ASSERT_EQ(line.rfind("time=\"", 0), 0u) << line;
    ASSERT_TRUE(line.ends_with(payload + "\"")) << line;
    ++lines;
  }
  EXPECT_EQ(start, out.size());
  EXPECT_EQ(lines, size_t{kThreads * kEach});
}

TEST(LogFatalDeath, WritesTheRecordAndExitsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setLogLevel(LogLevel::Trace);
        logFatal("listen tcp: address 99999: invalid port");
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="listen tcp: address 99999: invalid port")");
}

TEST(LogFatalDeath, ExitsOneEvenWhenTheWriteFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(open("/dev/null", O_RDONLY), STDERR_FILENO);
        logFatal("boom");
      },
      ::testing::ExitedWithCode(1), "");
}

// An exception that no thread catches ends the process with a fatal record,
// not an abort.
TEST(LogFatalDeath, UncaughtExceptionEndsWithAFatalRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        endUncaughtExceptionsWithFatalRecord();
        std::thread([] { throw std::runtime_error("no room"); }).join();
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="unexpected failure: no room")");
  EXPECT_EXIT(
      {
        endUncaughtExceptionsWithFatalRecord();
        std::thread([] { throw 7; }).join();
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="unexpected failure"[^:]*$)");
}

// Under systemd the journal reads the log from a stream it names in
// JOURNAL_STREAM ("device:inode"); there each line starts with its level's
// syslog priority, which the journal strips. Anywhere else the bytes are the
// plain line. The log's sink settles this when it is made, so each case runs
// in a fresh process whose first record goes to the file.
TEST(LogJournal, PriorityPrefixOnlyOnTheNamedStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int stream;         // 0: the log's own device and inode; 1: another file's; -1: unset
    const char* value;  // used as it stands when not null
    bool prefixed;
  } cases[] = {
      {"the log's stream", 0, nullptr, true}, {"another stream", 1, nullptr, false},
      {"unset", -1, nullptr, false},          {"garbage", -1, "12:x", false},
      {"no colon", -1, "1234", false},
  };
  for (const Case& c : cases) {
    const ipsnare::sys::UniqueFd file = memoryFile();
    const ipsnare::sys::UniqueFd other = memoryFile("other");
    struct stat info {};
    ASSERT_EQ(fstat(c.stream == 1 ? other.get() : file.get(), &info), 0);
    const std::string named = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    // Answers what is wrong with the three lines; empty when nothing is.
    auto check = [&c](const std::string& out) -> std::string {
      std::vector<std::string> lines;
      for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
      if (lines.size() != 3) return "not three lines:\n" + out;
      const char* priorities[] = {"<4>", "<6>", "<7>"};
      for (std::size_t i = 0; i < 3; ++i) {
        const std::string expected =
            c.prefixed ? std::string(priorities[i]) + "time=\"" : "time=\"";
        if (lines[i].rfind(expected, 0) != 0)
          return "line does not start with " + expected + ":\n" + out;
      }
      if (lines[0].find(R"( level=warning msg="disk almost full")") == std::string::npos)
        return "no warning:\n" + out;
      return {};
    };
    EXPECT_EXIT(
        {
          if (c.value != nullptr)
            setenv("JOURNAL_STREAM", c.value, 1);
          else if (c.stream >= 0)
            setenv("JOURNAL_STREAM", named.c_str(), 1);
          else
            unsetenv("JOURNAL_STREAM");
          const int saved = dup(STDERR_FILENO);
          dup2(file.get(), STDERR_FILENO);
          setLogLevel(LogLevel::Trace);
          logMessage(LogLevel::Warning, "disk almost full");
          logMessage(LogLevel::Info, "Starting the application");
          logMessage(LogLevel::Trace, "step");
          const std::string fault = check(readWhole(file.get()));
          dup2(saved, STDERR_FILENO);
          std::fprintf(stderr, "%s", fault.c_str());
          std::_Exit(fault.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

namespace {

// Whether the thread is blocked in write(2) right now.
bool blockedInWrite(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall >> number) && number == SYS_write;
}

// Runs `fatal` in a child whose standard error is a pipe nobody drains,
// while another thread of it is stuck writing a record with the log's lock
// held. The wait status, or nothing when the child outlived `limit`.
template <class Fatal>
std::optional<int> fatalWithStuckWriter(Fatal fatal, seconds limit) {
  const pid_t child = fork();
  if (child == 0) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0 || dup2(pipeFds[1], STDERR_FILENO) < 0) _exit(90);
    setLogLevel(LogLevel::Trace);
    std::atomic<pid_t> writer{0};
    std::thread([&writer] {
      writer.store(gettid());
      const std::string filler(1000, 'x');
      for (;;) logMessage(LogLevel::Info, filler);
    }).detach();
    for (auto end = steady_clock::now() + 60s;;) {
      const pid_t tid = writer.load();
      if (tid != 0 && blockedInWrite(tid)) break;
      if (steady_clock::now() > end) _exit(91);
      std::this_thread::sleep_for(1ms);
    }
    fatal();
  }
  for (auto end = steady_clock::now() + limit;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return status;
    if (steady_clock::now() > end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

// The fatal paths end the process within a few seconds even when a writer
// holds the log's lock for ever, stuck on a full pipe. The limit here is
// far above the bound (a loaded machine), and far below for ever.
TEST(LogFatalPath, EndsWhileAnotherWriterIsStuck) {
  const struct {
    const char* name;
    void (*fatal)();
    int status;
  } cases[] = {
      {"the update task's fatal text", [] { exitWithText("panic: stuck\n\n", 2); }, 2},
      {"a listener's fatal record", [] { logFatal("accept tcp: stuck"); }, 1},
      {"a mistake in the settings", [] { logFatalAndExit("GIT_REPO is not set", 78); }, 78},
      // More than the pipe can take: this write blocks too.
      {"a fatal text longer than the pipe",
       [] { exitWithText("panic: " + std::string(1 << 20, 'x') + "\n", 2); }, 2},
  };
  for (const auto& c : cases) {
    const auto status = fatalWithStuckWriter(c.fatal, 60s);
    ASSERT_TRUE(status.has_value()) << c.name << ": still running after a minute";
    ASSERT_TRUE(WIFEXITED(*status)) << c.name << ": status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.name;
  }
}

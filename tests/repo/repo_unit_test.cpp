// Unit tests of the update task's pure pieces: secret redaction, progress
// copying, the fatal text, report lines and the per-day path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "fixtures/test_process.hpp"
#include "log/log.hpp"
#include "repo/address_report.hpp"
#include "repo/working_copy.hpp"
#include "repo/fatal_error.hpp"
#include "repo/outside_text.hpp"
#include "repo/progress_writer.hpp"
#include "repo/redact.hpp"

namespace ipsnare::repo {

// Outside the anonymous namespace so the trace can name it.
[[gnu::noinline]] void failDeepInside() { raiseFatal("something broke"); }

namespace {

TEST(Redact, MasksUrlPasswordsAndRegisteredSecrets) {
  testing::clearSecrets();
  addSecret("hunter2");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://u:pw@host/repo.git", "http://u:xxxxx@host/repo.git"},
      {"https://u:p@ss@host:8080/r", "https://u:xxxxx@host:8080/r"},
      {"http://u@host/r", "http://u@host/r"},
      {"http://host/r", "http://host/r"},
      {"malformed URL 'http://u:pw@[::1/repo.git'", "malformed URL 'http://u:xxxxx@[::1/repo.git'"},
      {"token hunter2 and hunter2", "token xxxxx and xxxxx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.in), c.out) << c.in;
  EXPECT_EQ(redactUrlPassword("http://u:hunter2@h/x"), "http://u:xxxxx@h/x");
  EXPECT_EQ(urlPassword("http://u:p%40ss@h/x"), "p%40ss");
  EXPECT_EQ(percentDecode("p%40ss%zz%4"), "p@ss%zz%4");
  testing::clearSecrets();
}

TEST(ProgressWriter, RedactsSecretsSplitAcrossCallbacks) {
  testing::clearSecrets();
  addSecret("hunter2");
  fixtures::TempDir dir;
  const std::string path = dir / "out";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    git::ProgressWriter writer(fd);
    for (std::string_view chunk :
         {"Counting objects: 1\r", "remote says hun", "ter2 ok\n", "\x1b]0;title\x07tail"})
      git::ProgressWriter::callback(chunk.data(), static_cast<int>(chunk.size()), &writer);
    writer.flush();
    ::close(fd);
  }
  EXPECT_EQ(fixtures::readFile(path),
            "Counting objects: 1\rremote says xxxxx ok\n\\x1b]0;title\\x07tail");
  testing::clearSecrets();
}

TEST(FatalText, PanicLineEmptyLineThenDemangledFrames) {
  try {
    failDeepInside();
    FAIL() << "no throw";
  } catch (const FatalError& error) {
    const std::string text = formatFatalText(error.what(), error.frames());
    EXPECT_EQ(text.rfind("panic: something broke\n\n", 0), 0u) << text;
    EXPECT_NE(text.find("ipsnare::repo::failDeepInside()"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(OutsideText, ControlCharactersAreWrittenAsHexAndNothingElseChanges) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Frankfurt am Main's", "Frankfurt am Main's"},
      {"Z\xc3\xbcrich \"x\" \\ \xe2\x80\x94", "Z\xc3\xbcrich \"x\" \\ \xe2\x80\x94"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x1b[2Jdel\x7f", "\\x1b[2Jdel\\x7f"},
      {"c1\xc2\x9b" "31m\xc2\x85", "c1\\x9b31m\\x85"},
      {"latin1 \xff\xc2", "latin1 \xff\xc2"},  // not valid UTF-8: left alone
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
  EXPECT_EQ(escapeControls("line\r\nnext\x1b", "\r\n"), "line\r\nnext\\x1b");
}

TEST(FatalText, OutsideTextInTheMessageCannotStartALine) {
  const std::string text = formatFatalText("invalid CIDR address: 1.2.3.4/33\npanic: forged", {});
  EXPECT_EQ(text, "panic: invalid CIDR address: 1.2.3.4/33\\x0apanic: forged\n\n");
}

TEST(FatalText, ExitsWithStatusTwoAndOneWriteToStderr) {
  EXPECT_EXIT(exitWithFatal("boom", {}), ::testing::ExitedWithCode(2), "panic: boom\n\n");
}

// The staged path is built from its parts, not by deleting text from the
// written one: a log folder whose name holds "repo/" stages the very file
// that was written.
TEST(DayLogPath, NoLeadingZerosAndStagedPathIsTheWrittenOneInsideTheWorkingCopy) {
  struct Case {
    const char* dir;
    int y, m, d;
    const char* written;
    const char* staged;
  } cases[] = {
      {"logs", 2024, 2, 3, "repo/logs/2024/2/3.txt", "logs/2024/2/3.txt"},
      {"logs/trap", 2024, 12, 31, "repo/logs/trap/2024/12/31.txt", "logs/trap/2024/12/31.txt"},
      {"a/repo/b", 2025, 1, 10, "repo/a/repo/b/2025/1/10.txt", "a/repo/b/2025/1/10.txt"},
      {"myrepo/x", 2026, 12, 16, "repo/myrepo/x/2026/12/16.txt", "myrepo/x/2026/12/16.txt"},
  };
  for (const auto& c : cases) {
    const auto path = dayLogPath(c.dir, CalendarDay{c.y, c.m, c.d});
    EXPECT_EQ(path.written, c.written);
    EXPECT_EQ(path.staged, c.staged);
  }
}

TEST(ReportLines, FragmentsInOrderWithValuesUnchangedButForControls) {
  trap::QueueAddr record{*net::IpAddress::parse("203.0.113.7"),
                         std::chrono::system_clock::from_time_t(1715931792), ":2222"};
  const std::string time = log::formatRfc3339Local(record.Time);
  struct Case {
    const char* name;
    AddressFacts facts;
    std::string tail;
  } cases[] = {
      {"nothing", {}, "\n"},
      {"two names",
       {{"a.example", "B.example"}, std::nullopt, std::nullopt},
       " hostname='a.example' hostname='B.example'\n"},
      {"both databases",
       {{},
        enrich::CityRecord{"Germany", "Frankfurt am Main", ""},
        enrich::AsnRecord{64500, "Example Networks"}},
       " country='Germany' city='Frankfurt am Main' postal='' asn.id='64500' asn.name='Example "
       "Networks'\n"},
      {"no city database",
       {{}, std::nullopt, enrich::AsnRecord{1, "N"}},
       " asn.id='1' asn.name='N'\n"},
      {"uncovered",
       {{}, enrich::CityRecord{}, enrich::AsnRecord{}},
       " country='' city='' postal='' asn.id='0' asn.name=''\n"},
      {"single quote",
       {{"o'brien.example"}, enrich::CityRecord{"C", "L'Aquila", "1"}, std::nullopt},
       " hostname='o'brien.example' country='C' city='L'Aquila' postal='1'\n"},
      {"control characters",
       {{},
        enrich::CityRecord{"C\n203.0.113.8 country='Forged'", "\x1b[2J", std::string("p\0", 2)},
        enrich::AsnRecord{7, "Net\x7f\xc2\x9b"}},
       " country='C\\x0a203.0.113.8 country='Forged'' city='\\x1b[2J' postal='p\\x00' "
       "asn.id='7' asn.name='Net\\x7f\\x9b'\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commitReportLine(record, c.facts), "203.0.113.7" + c.tail) << c.name;
    EXPECT_EQ(dayLogReportLine(record, c.facts),
              time + " server=':2222' addr='203.0.113.7'" + c.tail)
        << c.name;
  }
}

}  // namespace
}  // namespace ipsnare::repo

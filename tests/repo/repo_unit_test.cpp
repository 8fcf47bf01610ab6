// Unit tests of the update task's pure pieces: the fatal text, report lines,
// the per-day path, and the working copy's writes under hostile content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "fixtures/test_process.hpp"
#include "git/engine.hpp"
#include "git/progress_writer.hpp"
#include "git/redact.hpp"
#include "git/remote_access.hpp"
#include "git/runner.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "repo/address_report.hpp"
#include "repo/fatal_error.hpp"
#include "repo/working_copy.hpp"
#include "sys/open_beneath.hpp"

namespace ipsnare::repo {

// Outside the anonymous namespace so the trace can name it.
[[gnu::noinline]] void failDeepInside() { raiseFatal("something broke"); }

namespace {

TEST(FatalText, PanicLineEmptyLineThenDemangledFrames) {
  try {
    failDeepInside();
    FAIL() << "no throw";
  } catch (const FatalError& error) {
    const std::string text = formatFatalText(error.what(), error.frames(), git::Secrets{});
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
      {"c1\xc2\x9b"
       "31m\xc2\x85",
       "c1\\x9b31m\\x85"},
      {"latin1 \xff\xc2", "latin1 \xff\xc2"},  // not valid UTF-8: left alone
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::escapeControls(c.in), c.out) << c.in;
  EXPECT_EQ(log::escapeControls("line\r\nnext\x1b", "\r\n"), "line\r\nnext\\x1b");
}

TEST(FatalText, OutsideTextInTheMessageCannotStartALine) {
  const std::string text =
      formatFatalText("invalid CIDR address: 1.2.3.4/33\npanic: forged", {}, git::Secrets{});
  EXPECT_EQ(text, "panic: invalid CIDR address: 1.2.3.4/33\\x0apanic: forged\n\n");
}

TEST(FatalText, ExitsWithStatusTwoAndOneWriteToStderr) {
  EXPECT_EXIT(exitWithFatal("boom", {}, git::Secrets{}), ::testing::ExitedWithCode(2),
              "panic: boom\n\n");
}

// The staged path is built from its parts, not by deleting text from the
// written one: a log folder whose name holds "repo/" stages the very file
// that was written. Spellings of one folder stage one file; the written
// path keeps the setting's spelling.
TEST(DayLogPath, NoLeadingZerosAndOneStagedPathPerFolder) {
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
      {"logs/", 2026, 12, 16, "repo/logs//2026/12/16.txt", "logs/2026/12/16.txt"},
      {"./logs", 2026, 12, 16, "repo/./logs/2026/12/16.txt", "logs/2026/12/16.txt"},
      {"logs//", 2026, 12, 16, "repo/logs///2026/12/16.txt", "logs/2026/12/16.txt"},
      {"./a/./b/", 2026, 1, 2, "repo/./a/./b//2026/1/2.txt", "a/b/2026/1/2.txt"},
      {".", 2026, 1, 2, "repo/./2026/1/2.txt", "2026/1/2.txt"},
      {"..logs/x..", 2026, 1, 2, "repo/..logs/x../2026/1/2.txt", "..logs/x../2026/1/2.txt"},
      // "repo/" followed by a leading "/" is still inside the working copy.
      {"/logs", 2026, 1, 2, "repo//logs/2026/1/2.txt", "logs/2026/1/2.txt"},
      {"//srv/logs/", 2026, 1, 2, "repo///srv/logs//2026/1/2.txt", "srv/logs/2026/1/2.txt"},
      {"/", 2026, 1, 2, "repo///2026/1/2.txt", "2026/1/2.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(checkLogDir(c.dir).ok()) << c.dir;
    const auto path = dayLogPath(c.dir, CalendarDay{c.y, c.m, c.d});
    ASSERT_TRUE(path.ok()) << c.dir << ": " << path.error();
    EXPECT_EQ(path->written, c.written);
    EXPECT_EQ(path->staged, c.staged);
  }
}

TEST(PathInside, AbsolutePathsAndDotDotComponentsAreRefused) {
  const std::string dotDot =
      "REPO_LOG_DIR '%s' refused: a \"..\" component could leave the working copy";
  const std::string git =
      "REPO_LOG_DIR '%s' refused: a \".git\" component names the repository's own folder";
  struct Case {
    const char* value;
    const std::string& text;
  } cases[] = {
      {"..", dotDot},        {"../outside", dotDot},   {"logs/..", dotDot},
      {"logs/../x", dotDot}, {"a/b/../../..", dotDot}, {"./../x", dotDot},
      {"/../x", dotDot},     {"/..", dotDot},          {"/.git/hooks", git},
  };
  for (const auto& c : cases) {
    const std::string expected = log::formatMessage(c.text.c_str(), c.value);
    EXPECT_EQ(checkLogDir(c.value).error(), expected);
    const auto path = dayLogPath(c.value, CalendarDay{2024, 2, 3});
    ASSERT_FALSE(path.ok()) << c.value;
    EXPECT_EQ(path.error(), expected);
  }
  // The list file keeps refusing absolute paths.
  for (const char* value : {"/srv/list.txt", "//list.txt", "/"})
    EXPECT_EQ(componentsInside("REPO_FILE", value).error(),
              log::formatMessage("REPO_FILE '%s' refused: an absolute path leaves the working copy",
                                 value));
  EXPECT_EQ(componentsInside("REPO_FILE", "../list.txt").error(),
            "REPO_FILE '../list.txt' refused: a \"..\" component could leave the working copy");
  EXPECT_EQ(componentsInside("REPO_FILE", "data/./list.json").value(),
            (std::vector<std::string>{"data", "list.json"}));
  EXPECT_TRUE(checkLogDir("...").ok());
}

// The working copy's writes under hostile content: a symbolic link anywhere
// on the path is refused and nothing outside the working copy changes. The
// way of kernels without openat2 is walked in tests/sys.
class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = sys::UniqueFd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cwd_);
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
    std::filesystem::create_directories("repo/inside");
    std::filesystem::create_directories("outside");
    fixtures::writeFile("outside/keep", "keep\n");
    fixtures::writeFile("sentinel.txt", "sentinel\n");
  }
  void TearDown() override {
    if (cwd_) {
      ASSERT_EQ(::fchdir(cwd_.get()), 0);
    }
  }
  // Everything outside "repo", as one text.
  std::string outsideState() const {
    std::string state = fixtures::readFile(tmp_ / "sentinel.txt");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_ / "outside"))
      state += entry.path().string() + "\n";
    return state + fixtures::readFile(tmp_ / "outside/keep");
  }
  static void link(const std::string& target, const std::string& at) {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    std::filesystem::create_symlink(target, at);
  }

  fixtures::TempDir tmp_;
  sys::UniqueFd cwd_;
};

TEST_F(Containment, LinksOnTheWayAreRefused) {
  const CalendarDay day{2024, 2, 3};
  struct Case {
    const char* name;
    const char* repoFile;  // the list is written when set, else the day's log
    const char* logDir;
    std::vector<std::pair<const char*, const char*>> links;  // at -> target
    const char* text;
  } cases[] = {
      {"list file",
       "list.txt",
       "",
       {{"repo/list.txt", "../sentinel.txt"}},
       "refusing to write repo/list.txt: repo/list.txt is a symbolic link"},
      {"list folder",
       "data/list.json",
       "",
       {{"repo/data", "../outside"}},
       "refusing to write repo/data/list.json: repo/data is a symbolic link"},
      {"dangling list file",
       "list.txt",
       "",
       {{"repo/list.txt", "../outside/new.txt"}},
       "refusing to write repo/list.txt: repo/list.txt is a symbolic link"},
      {"log folder",
       nullptr,
       "logs",
       {{"repo/logs", "../outside"}},
       "refusing to write repo/logs/2024/2/3.txt: repo/logs is a symbolic link"},
      {"log folder, other spelling",
       nullptr,
       "./logs/",
       {{"repo/logs", "../outside"}},
       "refusing to write repo/./logs//2024/2/3.txt: repo/logs is a symbolic link"},
      {"link inside",
       nullptr,
       "logs",
       {{"repo/logs", "inside"}},
       "refusing to write repo/logs/2024/2/3.txt: repo/logs is a symbolic link"},
      {"year folder",
       nullptr,
       "logs",
       {{"repo/logs/2024", "../../outside"}},
       "refusing to write repo/logs/2024/2/3.txt: repo/logs/2024 is a symbolic link"},
      {"month folder",
       nullptr,
       "a/b",
       {{"repo/a/b/2024/2", "../../../../outside"}},
       "refusing to write repo/a/b/2024/2/3.txt: repo/a/b/2024/2 is a symbolic link"},
      {"day file",
       nullptr,
       "logs",
       {{"repo/logs/2024/2/3.txt", "../../../../sentinel.txt"}},
       "refusing to write repo/logs/2024/2/3.txt: repo/logs/2024/2/3.txt is a symbolic link"},
      {"dangling day file",
       nullptr,
       "logs",
       {{"repo/logs/2024/2/3.txt", "../../../../outside/new.txt"}},
       "refusing to write repo/logs/2024/2/3.txt: repo/logs/2024/2/3.txt is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("repo");
    std::filesystem::create_directories("repo/inside");
    for (const auto& [at, target] : c.links) link(target, at);
    const std::string before = outsideState();
    auto copy = WorkingCopy::open(c.repoFile ? c.repoFile : "list.txt");
    ASSERT_TRUE(copy.ok()) << copy.error();
    const std::string error = c.repoFile ? copy->writeList("1.2.3.4\n").error()
                                         : copy->appendDayLog(c.logDir, day, "line\n").error();
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(outsideState(), before);
  }
}

TEST_F(Containment, SpellingsOfOneFolderWriteOneFile) {
  auto copy = WorkingCopy::open("data/list.json");
  ASSERT_TRUE(copy.ok()) << copy.error();
  std::filesystem::create_directories("repo/data");
  EXPECT_TRUE(copy->writeList("[]").ok());
  EXPECT_TRUE(copy->writeList("[\"1.2.3.4\"]").ok());
  EXPECT_EQ(fixtures::readFile("repo/data/list.json"), "[\"1.2.3.4\"]");
  std::string expected;
  for (const char* dir : {"logs", "logs/", "./logs", "logs//"}) {
    const std::string line = std::string(dir) + "\n";
    expected += line;
    const auto staged = copy->appendDayLog(dir, CalendarDay{2026, 12, 16}, line);
    ASSERT_TRUE(staged.ok()) << dir << ": " << staged.error();
    EXPECT_EQ(*staged, "logs/2026/12/16.txt");
  }
  EXPECT_EQ(fixtures::readFile("repo/logs/2026/12/16.txt"), expected);
  EXPECT_EQ(std::filesystem::status("repo/logs/2026").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST_F(Containment, OtherFailuresKeepTheirOpenText) {
  const std::string before = outsideState();
  fixtures::writeFile("repo/list.txt", "x");
  auto copy = WorkingCopy::open("list.txt");
  ASSERT_TRUE(copy.ok()) << copy.error();
  // The log folder is a file: the folders cannot be made, the open tells.
  EXPECT_EQ(copy->appendDayLog("list.txt", CalendarDay{2024, 2, 3}, "line\n").error(),
            "open repo/list.txt/2024/2/3.txt: Not a directory");
  // Refused by its spelling before anything is opened.
  EXPECT_EQ(copy->appendDayLog("../outside", CalendarDay{2024, 2, 3}, "line\n").error(),
            "REPO_LOG_DIR '../outside' refused: a \"..\" component could leave the working copy");
  // Nothing is checked out: the list's folders are made as the tree has them,
  // and a file in the way fails the open.
  auto nested = WorkingCopy::open("nosuch/list.txt");
  EXPECT_TRUE(nested->writeList("x").ok());
  auto crossing = WorkingCopy::open("list.txt/inner.txt");
  EXPECT_EQ(crossing->writeList("x").error(), "open repo/list.txt/inner.txt: Not a directory");
  auto outsideList = WorkingCopy::open("../sentinel.txt");
  EXPECT_EQ(outsideList->checkListPath().error(),
            "REPO_FILE '../sentinel.txt' refused: a \"..\" component could leave the working copy");
  EXPECT_EQ(outsideList->writeList("x").error(), outsideList->checkListPath().error());
  EXPECT_EQ(outsideState(), before);
}

// What start-up may remove in the working copy's place: the trap's own
// folder, an empty one, and a working copy an earlier build left for the
// same remote (its config may hold the credentials in the URL); anything
// else stays and is refused.
TEST(WorkingCopyPlace, OnlyTheTrapsOwnOrAnEarlierBuildsWorkingCopyIsRemoved) {
  const std::string gitRepo = "http://127.0.0.1:9/team/list.git";
  const auto oldClone = [](const std::string& origin) {
    return "git init -q repo && git -C repo config remote.origin.url '" + origin +
           "' && echo 1.2.3.4 > repo/list.txt";
  };
  struct Case {
    const char* what;
    std::string make;  // shell, in the working directory
    bool removed;
  } cases[] = {
      {"nothing there", "true", true},
      {"marked by this build", "mkdir repo && touch repo/.ipsnare-working-copy repo/x", true},
      {"an empty folder", "mkdir repo", true},
      {"an earlier build's working copy", oldClone(gitRepo), true},
      {"an earlier build's, credentials in its origin",
       oldClone("http://robot:Pa55%40w@127.0.0.1:9/team/list.git"), true},
      {"a working copy of another remote", oldClone("http://127.0.0.1:9/team/other.git"), false},
      {"a working copy of another host", oldClone("http://127.0.0.2:9/team/list.git"), false},
      {"a working copy without origin", "git init -q repo", false},
      {"a config that is a link",
       oldClone(gitRepo) + " && mv repo/.git/config cfg && ln -s ../../cfg repo/.git/config",
       false},
      {"a config that includes the origin",
       "git init -q repo && printf '[remote \"origin\"]\\n\\turl = " + gitRepo +
           "\\n' > inc && git -C repo config include.path \"$PWD/inc\"",
       false},
      {"a plain folder", "mkdir repo && echo mine > repo/notes.txt", false},
      {"a link to a marked folder",
       "mkdir copy && touch copy/.ipsnare-working-copy && ln -s copy repo", false},
      {"a file", "echo mine > repo", false},
  };
  const git::Secrets secrets;
  const git::GitRunner runner(git::remoteAccess(gitRepo, "", ""), "repo", {}, secrets);
  const git::Engine engine(runner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::ScratchDir dir;
    ASSERT_EQ(fixtures::runShell(c.make), 0);
    auto budget = budget::CycleBudget::unbounded();
    const auto removed = removeWorkingCopy(engine, budget, gitRepo);
    EXPECT_EQ(removed.ok(), c.removed) << (removed ? "" : removed.error());
    struct stat info {};
    EXPECT_EQ(::lstat("repo", &info) == 0, !c.removed);
    if (!c.removed) {
      EXPECT_NE(removed.error().find("holds something ipsnare did not make"), std::string::npos)
          << removed.error();
    }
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

// End-to-end tests of the update task against hostile repositories: the
// list is shared, so whoever can push to it chooses what the cycle reads
// and where its working copy holds links. Each row serves a crafted bare
// remote over smart HTTP, traps one address and checks that nothing outside
// the working copy changed, and that the cycle ends with the expected text
// (or completes: for the harmless spellings of one log folder, and for
// whatever stands where the day's file belongs, which costs the day's lines
// only).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "blacklist/blacklist.hpp"
#include "fixtures/proc_status.hpp"
#include "repo/list_update.hpp"
#include "repo/repo_test_support.hpp"

namespace ipsnare::repotest {
namespace {

using namespace fixtures;

const std::string kGit =
    "git -c user.name=Tester -c user.email=tester@example.invalid -c init.defaultBranch=main ";

struct Day {
  int year, month, day;
  std::string folder() const { return std::to_string(year) + "/" + std::to_string(month); }
  std::string file() const { return folder() + "/" + std::to_string(day) + ".txt"; }
};

Day localDay(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// What the crafted commit holds, besides "blacklist.txt" as a plain list
// (unless a link or folder takes its place).
struct Content {
  std::map<std::string, std::string> files;  // path -> content
  std::map<std::string, std::string> links;  // path -> link text
  std::string shell;                         // run in the seed folder before the commit
};

class HostileRepo : public RepoEndToEnd {
 protected:
  void SetUp() override {
    RepoEndToEnd::SetUp();
    if (IsSkipped()) return;
    // Beside the working copy, where a link or a "..": could reach.
    writeFile(sentinelFile(), "sentinel, never written\n");
    std::filesystem::create_directories(sentinelFolder());
    writeFile(sentinelFolder() + "/keep", "keep\n");
    before_ = outsideState();
  }

  std::string sentinelFile() const { return workDir() + "/sentinel.txt"; }
  std::string sentinelFolder() const { return workDir() + "/sentinel-dir"; }

  // The sentinel file and everything in the sentinel folder, as one text.
  std::string outsideState() const {
    std::string state = readFile(sentinelFile());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sentinelFolder()))
      state += entry.path().string() + ":" + readFile(entry.path().string()) + "\n";
    return state;
  }

  // The bare remote "list" with one commit of the content.
  void createRemote(const Content& content) {
    const std::string seed = tmp_ / "seed";
    std::filesystem::create_directories(seed);
    for (const auto& [path, text] : content.files) {
      std::filesystem::create_directories(std::filesystem::path(seed + "/" + path).parent_path());
      writeFile(seed + "/" + path, text);
    }
    for (const auto& [path, target] : content.links) {
      std::filesystem::create_directories(std::filesystem::path(seed + "/" + path).parent_path());
      std::filesystem::create_symlink(target, seed + "/" + path);
    }
    const std::string git =
        kGit + "--git-dir=" + shellQuote(bare()) + " --work-tree=" + shellQuote(seed) + " ";
    ASSERT_EQ(runShell(kGit + "init -q --bare -b main " + shellQuote(bare())), 0);
    ASSERT_EQ(runShell(git + "add -A"), 0);
    if (!content.shell.empty()) {
      ASSERT_EQ(runShell("cd " + shellQuote(seed) + " && export GIT_DIR=" + shellQuote(bare()) +
                         " GIT_WORK_TREE=. && " + content.shell),
                0);
    }
    ASSERT_EQ(runShell(git + "commit -q -m seed"), 0);
    std::filesystem::remove_all(seed);
  }

  // Runs the application until start-up refuses a setting (status 78,
  // before it listens) or a try at the remote fails (the clone's check of
  // the list, or the first cycle after a knock): one error line, and the
  // trap goes on trapping. Answers its standard error.
  std::string runUntilRefused(const std::map<std::string, std::string>& extraEnv) {
    auto env = defaultEnv("blacklist.txt");
    for (const auto& [name, value] : extraEnv) env[name] = value;
    startApp(env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (notify_->receive(std::chrono::milliseconds(100)).find("READY=1") == std::string::npos) {
      if (app_->waitExit(std::chrono::milliseconds(0))) {
        EXPECT_EQ(exitCode(60), 78) << log();
        EXPECT_EQ(log().find("Listening on"), std::string::npos) << log();
        return log();
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "neither ready nor ended\n" << log();
        return log();
      }
    }
    trap("203.0.113.7");
    EXPECT_TRUE(waitLog("; next try at ", 1, 60)) << log();
    EXPECT_TRUE(running()) << log();
    EXPECT_EQ(log().find("panic: "), std::string::npos) << log();
    return log();
  }

  // The text with "@" as the work folder, and "%D", "%F" and "%Y" as the
  // day's file, folder and year.
  std::string fill(std::string text, const Day& day) const {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;)
      text.replace(at, 1, workDir());
    for (std::size_t at; (at = text.find("%D")) != std::string::npos;)
      text.replace(at, 2, day.file());
    for (std::size_t at; (at = text.find("%F")) != std::string::npos;)
      text.replace(at, 2, day.folder());
    for (std::size_t at; (at = text.find("%Y")) != std::string::npos;)
      text.replace(at, 2, std::to_string(day.year));
    return text;
  }

  std::string before_;
};

// Whether the failure's text is in a log record (the fatal one of a
// start-up refusal, the error line of a try), its quotes escaped.
bool saysFailure(const std::string& err, const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return err.find(escaped) != std::string::npos;
}

struct HostileCase {
  const char* name;
  Content content;
  std::map<std::string, std::string> env;  // "@" in a value stands for the work folder
  std::string text;  // the failure's text; "@" as above, "%D" for today's file
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileRows : public HostileRepo, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRows, NothingOutsideTheWorkingCopyChangesAndTheTryEnds) {
  const HostileCase& c = GetParam();
  startServer();
  const Day today = localDay(std::time(nullptr));
  Content content = c.content;
  const bool listTaken = content.links.count("blacklist.txt") ||
                         content.files.count("blacklist.txt/x") || !content.shell.empty();
  if (!listTaken) content.files["blacklist.txt"] = "1.2.3.4\n";
  createRemote(content);
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : c.env) env[name] = fill(value, today);

  const std::string err = runUntilRefused(env);
  EXPECT_TRUE(saysFailure(err, fill(c.text, today))) << err;
  EXPECT_EQ(outsideState(), before_);
  EXPECT_EQ(commitCount(bare(), "main"), 1);
  // Refused settings and list files end the try before anything is written.
  EXPECT_EQ(err.find("Writing to file"), std::string::npos) << err;
}

// The list file as a link whose text the text list would read as a comment
// line, climbing out through a folder named "#".
const Content kListLink{{{"#/x", "x\n"}}, {{"blacklist.txt", "#/../../sentinel.txt"}}, ""};

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileRows,
    ::testing::Values(
        HostileCase{"ListFileIsALinkWithAHashText",
                    kListLink,
                    {},
                    "the path 'blacklist.txt' is a symbolic link (mode 120000), not a regular "
                    "file"},
        HostileCase{"ListFileIsAFolder",
                    {{{"blacklist.txt/x", "1.2.3.4\n"}}, {}, ""},
                    {},
                    "the path 'blacklist.txt' is a folder (mode 040000), not a regular file"},
        HostileCase{"ListFileIsASubmodule",
                    {{},
                     {},
                     "git update-index --add --cacheinfo "
                     "160000,1111111111111111111111111111111111111111,blacklist.txt"},
                    {},
                    "the path 'blacklist.txt' is a submodule (mode 160000), not a regular file"},
        HostileCase{"LogFolderClimbsOut",
                    {},
                    {{"REPO_LOG_DIR", "../sentinel-dir"}},
                    "REPO_LOG_DIR '../sentinel-dir' refused: a \"..\" component could leave the "
                    "working copy"},
        HostileCase{"ListFileClimbsOut",
                    {},
                    {{"REPO_FILE", "logs/../../sentinel.txt"}},
                    "REPO_FILE 'logs/../../sentinel.txt' refused: a \"..\" component could leave "
                    "the working copy"},
        HostileCase{
            "ListFileIsAbsolute",
            {},
            {{"REPO_FILE", "@/sentinel.txt"}},
            "REPO_FILE '@/sentinel.txt' refused: an absolute path leaves the working copy"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a push places where the day's file or its folders belong, today or
// for days to come, costs the day's lines only: the list lands with the
// address, the log path stays as pushed, one warning names what stands
// there, and nothing is written for it. A day's file the trap can append to
// (the clean row) takes the lines after those already in it.
struct DayLogCase {
  const char* name;
  Content content;  // paths and shell with "%D", "%F", "%Y" as in fill()
  // Why the lines are left out, as the warning says, "%N" for a number the
  // lines decide; empty: they are appended.
  std::string leftOut;
};

// Whether the text is the pattern with its one "%N", if any, a number.
bool matchesWithNumber(const std::string& text, const std::string& pattern) {
  const std::size_t at = pattern.find("%N");
  if (at == std::string::npos) return text == pattern;
  const std::size_t tail = pattern.size() - at - 2;
  if (text.size() <= at + tail || text.compare(0, at, pattern, 0, at) != 0 ||
      text.compare(text.size() - tail, tail, pattern, at + 2, tail) != 0)
    return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                     text.end() - static_cast<std::ptrdiff_t>(tail),
                     [](char ch) { return ch >= '0' && ch <= '9'; });
}

void PrintTo(const DayLogCase& c, std::ostream* os) { *os << c.name; }

class DayLogRows : public HostileRepo, public ::testing::WithParamInterface<DayLogCase> {};

TEST_P(DayLogRows, TheListLandsAndTheDayLogPathStaysAsPushed) {
  const DayLogCase& c = GetParam();
  startServer();
  // For today and tomorrow, so a cycle just after midnight meets it too.
  const std::time_t now = std::time(nullptr);
  Content content;
  content.files["blacklist.txt"] = "1.2.3.4\n";
  for (const Day& day : {localDay(now), localDay(now + 24 * 3600)}) {
    for (const auto& [path, text] : c.content.files) content.files[fill(path, day)] = text;
    for (const auto& [path, target] : c.content.links) content.links[fill(path, day)] = target;
    if (!c.content.shell.empty())
      content.shell += (content.shell.empty() ? "" : " && ") + fill(c.content.shell, day);
  }
  createRemote(content);
  const std::string pushed = gitOutput(bare(), "ls-tree -r --full-tree main -- logs");

  auto env = defaultEnv("blacklist.txt");
  env["REPO_LOG_DIR"] = "logs";
  startApp(env);
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete", 1, 120)) << log();
  EXPECT_TRUE(running());
  EXPECT_EQ(showFile(bare(), "main", "blacklist.txt"), "1.2.3.4\n203.0.113.7");
  EXPECT_EQ(commitCount(bare(), "main"), 2);
  const Day today = localDay(std::time(nullptr));
  const std::string dayFile = "logs/" + today.file();
  const auto messages = logMessages(log());
  const auto warned = [&](const std::string& pattern) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return matchesWithNumber(m, pattern); });
  };
  const std::string warning = "Not appending to the day file repo/" + dayFile + ": " +
                              fill(c.leftOut, today) + "; the list goes without the day's lines";
  if (c.leftOut.empty()) {
    const std::string lines = showFile(bare(), "main", dayFile);
    EXPECT_EQ(lines.rfind(c.content.files.at("logs/%D"), 0), 0u) << lines;
    EXPECT_NE(lines.find(" addr='203.0.113.7'\n"), std::string::npos) << lines;
    EXPECT_EQ(readFile(workDir() + "/repo/" + dayFile), lines);
  } else {
    EXPECT_EQ(warned(warning), 1) << log();
    EXPECT_EQ(gitOutput(bare(), "ls-tree -r --full-tree main -- logs"), pushed);
    EXPECT_EQ(gitOutput(bare(), "show --format= --name-only main"), "blacklist.txt");
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(workDir() + "/repo/logs")));
  }
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.rfind("Not appending to the day file", 0) == 0;
                          }),
            c.leftOut.empty() ? 0 : 1)
      << log();
  EXPECT_EQ(outsideState(), before_);
}

// A 100644 entry whose object is a tree: git stores and serves it.
const std::string kTreeAtTheDayFile =
    "b=$(printf 'b\\n' | git hash-object -w --stdin) && "
    "t=$(printf '100644 blob %s\\tinner\\n' $b | git mktree) && "
    "git update-index --add --cacheinfo 100644,$t,logs/%D";

INSTANTIATE_TEST_SUITE_P(
    Rows, DayLogRows,
    ::testing::Values(
        DayLogCase{"Clean", {{{"logs/%D", "2000-01-01T00:00:00Z earlier line\n"}}, {}, ""}, ""},
        DayLogCase{"LogFolderIsALink",
                   {{}, {{"logs", "../sentinel-dir"}}, ""},
                   "repo/logs is a symbolic link"},
        DayLogCase{"YearFolderIsALink",
                   {{}, {{"logs/%Y", "../../sentinel-dir"}}, ""},
                   "repo/logs/%Y is a symbolic link"},
        DayLogCase{"DayFileIsALink",
                   {{}, {{"logs/%D", "../../../../sentinel.txt"}}, ""},
                   "repo/logs/%D is a symbolic link"},
        DayLogCase{
            "LogFolderIsAFile", {{{"logs", "x\n"}}, {}, ""}, "repo/logs is a file, not a folder"},
        DayLogCase{"MonthFolderIsAFile",
                   {{{"logs/%F", "x\n"}}, {}, ""},
                   "repo/logs/%F is a file, not a folder"},
        DayLogCase{
            "DayFileIsAFolder", {{{"logs/%D/x", "x\n"}}, {}, ""}, "repo/logs/%D is a folder"},
        DayLogCase{"DayFileIsASubmodule",
                   {{},
                    {},
                    "git update-index --add --cacheinfo "
                    "160000,1111111111111111111111111111111111111111,logs/%D"},
                   "repo/logs/%D is a submodule"},
        DayLogCase{"DayFileIsATree",
                   {{}, {}, kTreeAtTheDayFile},
                   "repo/logs/%D is a tree object under the file mode 100644"},
        // At the limit: it is read, but no line more fits. The blob is the
        // real size (it packs small), so no seam lowers the limit.
        DayLogCase{"DayFileAtTheSizeLimit",
                   {{},
                    {},
                    "mkdir -p logs/%F && yes 203.0.113.1 | head -c " +
                        std::to_string(repo::kMaxDayFileBytes) + " > logs/%D && git add logs/%D"},
                   "repo/logs/%D holds " + std::to_string(repo::kMaxDayFileBytes) +
                       " bytes; this update's %N more would pass the limit of " +
                       std::to_string(repo::kMaxDayFileBytes)}),
    [](const auto& info) { return std::string(info.param.name); });

// Tips whose trees hold what a checkout refuses, what git's own tree
// writers refuse, or what would fill the disk or the memory, beside a plain
// list: the trap clones, adds, commits and pushes within its cycle's budget
// as usual, carries those entries along byte for byte and writes nothing
// for them.
struct TipCase {
  const char* name;
  // In the bare remote: prints entries in ls-tree -z form, which join the
  // root as they are.
  std::string shell;
  std::size_t manyEntries = 0;  // files "f0000000", ... beside them
};

void PrintTo(const TipCase& c, std::ostream* os) { *os << c.name; }

class HostileTips : public HostileRepo, public ::testing::WithParamInterface<TipCase> {};

// The root tree's raw bytes without the records of these names.
std::string rootWithout(const std::string& bare, const std::vector<std::string>& names) {
  std::string raw;
  runShell("git --git-dir=" + shellQuote(bare) + " cat-file tree main^{tree}", &raw);
  std::string kept;
  for (std::size_t pos = 0; pos < raw.size();) {
    const std::size_t nul = raw.find('\0', pos);
    const std::size_t end = std::min(nul + 21, raw.size());
    const std::string name = raw.substr(raw.find(' ', pos) + 1, nul - raw.find(' ', pos) - 1);
    if (std::find(names.begin(), names.end(), name) == names.end())
      kept.append(raw, pos, end - pos);
    pos = end;
  }
  return kept;
}

TEST_P(HostileTips, TheTrapPushesAndWritesNothingForThem) {
  const TipCase& c = GetParam();
  startServer();
  ASSERT_EQ(runShell(kGit + "init -q --bare -b main " + shellQuote(bare())), 0);
  std::string listing;
  ASSERT_EQ(
      runShell("set -e; cd " + shellQuote(bare()) + "; export GIT_DIR=.; " + c.shell, &listing), 0);
  auto entries = parseTreeListing(listing);
  entries.push_back({"100644", gitOutput(bare(), "hash-object -w --stdin </dev/null"), "x.txt"});
  const std::string some = entries.back().id;
  for (std::size_t i = 0; i < c.manyEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%07zu", i);
    entries.push_back({"100644", some, name});
  }
  std::string list;
  runShell("printf '1.2.3.4\\n' | git --git-dir=" + shellQuote(bare()) + " hash-object -w --stdin",
           &list);
  entries.push_back({"100644", list.substr(0, 40), "blacklist.txt"});
  const std::string root = writeRawTree(bare(), std::move(entries));
  ASSERT_EQ(runShell("cd " + shellQuote(bare()) +
                     " && c=$(git -c user.name=o -c user.email=o@o commit-tree " + root +
                     " -m seed) && git update-ref refs/heads/main $c"),
            0);
  const std::string before = rootWithout(bare(), {"blacklist.txt"});

  auto env = defaultEnv("blacklist.txt");
  env["REPO_LOG_DIR"] = "logs";
  // Generous: without the server's consent to filter, the clone still
  // brings the 600 MiB blob, and git hashes all of it on a busy machine.
  startApp(env, {"--cycle-budget-ms=300000"});
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete", 1, 400)) << log();
  // The cycle's last line: the working folder and the index are kept.
  ASSERT_TRUE(waitLog("The working copy's object store holds", 1, 120)) << log();
  EXPECT_TRUE(running());
  EXPECT_EQ(showFile(bare(), "main", "blacklist.txt"), "1.2.3.4\n203.0.113.7");
  EXPECT_EQ(commitCount(bare(), "main"), 2);
  // Every other entry of the root is carried along byte for byte.
  EXPECT_TRUE(rootWithout(bare(), {"blacklist.txt", "logs"}) == before)
      << "the root's other entries changed";
  const std::string day = gitOutput(bare(), "ls-tree -r --name-only main -- logs");
  EXPECT_NE(showFile(bare(), "main", day).find(" addr='203.0.113.7'\n"), std::string::npos) << day;
  // Nothing but the list and the day's file beside the repository's own
  // folder
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(workDir() + "/repo"))
    written.push_back(entry.path().filename().string());
  std::sort(written.begin(), written.end());
  // (and the marker that says the trap made this working copy).
  EXPECT_EQ(written,
            (std::vector<std::string>{".git", ".ipsnare-working-copy", "blacklist.txt", "logs"}));
  EXPECT_EQ(readFile(workDir() + "/repo/.git/config").find("evil"), std::string::npos);
  // No fetch after the push: a wide root makes a large index, which is no
  // growth of the object store to be dropped with a fresh clone.
  const std::string requests = server_->requestLog();
  EXPECT_EQ(requests.find("/git-upload-pack", requests.rfind("/git-receive-pack")),
            std::string::npos)
      << requests;
  EXPECT_FALSE(fileExists(workDir() + "/x"));
  EXPECT_EQ(outsideState(), before_);
  std::cout << "[ tip      ] " << c.name << ": peak " << peakKib() / 1024 << " MiB\n";
  EXPECT_LT(peakKib(), (kSanitized ? 768 : 256) * 1024) << "peak resident size in KiB";
}

// "$inner" is a tree holding a config file that would take over git.
const std::string kConfigTree =
    "cfg=$(printf '[core]\\n\\thooksPath = /tmp/evil\\n' | git hash-object -w --stdin); "
    "inner=$(printf '100644 blob %s\\tconfig\\n' $cfg | git mktree)";
// The entries of "$extra", for the root.
const std::string kListExtra = "; git ls-tree -z $extra";

INSTANTIATE_TEST_SUITE_P(
    Tips, HostileTips,
    ::testing::Values(
        TipCase{"DotGitConfig",
                kConfigTree + "; extra=$(printf '040000 tree %s\\t.git\\n' $inner | git mktree)" +
                    kListExtra},
        TipCase{"UpperCaseDotGitConfig",
                kConfigTree + "; extra=$(printf '040000 tree %s\\t.GIT\\n' $inner | git mktree)" +
                    kListExtra},
        TipCase{"DotDotX",
                "x=$(printf 'evil\\n' | git hash-object -w --stdin); "
                "up=$(printf '100644 blob %s\\tx\\n' $x | git mktree); "
                "printf '040000 tree %s\\t..\\0' $up"},
        TipCase{"FolderChain2100Deep",
                "t=$(printf 'deep\\n' | git hash-object -w --stdin); "
                "t=$(printf '100644 blob %s\\tf\\n' $t | git mktree); "
                "for i in $(seq 2100); do t=$(printf '040000 tree %s\\td\\n' $t | git mktree); "
                "done; printf '040000 tree %s\\td\\0' $t"},
        TipCase{"Blob600MiB",
                "b=$(head -c 629145600 /dev/zero | git hash-object -w --stdin); "
                "printf '100644 blob %s\\tbig.bin\\0' $b"},
        // mktree refuses both; git stores, serves and lists them.
        TipCase{"EntryNamedWithASlash",
                "b=$(printf 'b\\n' | git hash-object -w --stdin); "
                "printf '100644 blob %s\\ta/b\\0' $b"},
        TipCase{"FileModeOnATree",
                "b=$(printf 'b\\n' | git hash-object -w --stdin); "
                "t=$(printf '100644 blob %s\\tinner\\n' $b | git mktree); "
                "printf '100644 blob %s\\tlogs.txt\\0' $t"},
        TipCase{"Root1100000Entries", "true", 1'100'000},
        TipCase{"Root600000Entries", "true", 600'000}),
    [](const auto& info) { return std::string(info.param.name); });

// Settings naming the repository's own folder are refused before anything
// is written, whatever the letter case.
TEST_F(HostileRepo, SettingsWithAGitComponentAreRefusedBeforeAnythingIsWritten) {
  startServer();
  createRemote({{{"blacklist.txt", "1.2.3.4\n"}}, {}, ""});
  struct Setting {
    const char* name;
    const char* value;
  } settings[] = {{"REPO_LOG_DIR", ".git/hooks"},
                  {"REPO_LOG_DIR", "logs/.GiT"},
                  {"REPO_FILE", ".Git/config.txt"}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.value);
    std::filesystem::remove(stderrPath());
    const std::string err = runUntilRefused({{setting.name, setting.value}});
    EXPECT_TRUE(saysFailure(err, std::string(setting.name) + " '" + setting.value +
                                     "' refused: a \".git\" component names the repository's "
                                     "own folder"))
        << err;
    EXPECT_EQ(err.find("Writing to file"), std::string::npos) << err;
    EXPECT_EQ(commitCount(bare(), "main"), 1);
    app_.reset();
  }
}

// A list blob over the cap is refused from its object header. The blob is
// the real size: the commit is cheap to build and serve (it packs to a few
// hundred kilobytes), and no seam has to lower the cap.
TEST_F(HostileRepo, ListOverTheSizeCapIsRefusedBeforeItIsRead) {
  startServer();
  const std::size_t size = blacklist::kMaxListFileBytes + 1;
  createRemote({{},
                {},
                "yes 203.0.113.1 | head -c " + std::to_string(size) +
                    " > blacklist.txt && git add blacklist.txt"});
  const std::string err = runUntilRefused({});
  EXPECT_TRUE(saysFailure(err, "the path 'blacklist.txt' holds " + std::to_string(size) +
                                   " bytes, more than the limit of " +
                                   std::to_string(blacklist::kMaxListFileBytes)))
      << err;
  EXPECT_EQ(outsideState(), before_);
}

// Lists built to take memory: each is refused with its limit's text while
// the process stays small (before the limits, the alias bomb took 1.4 GB
// and the entry-count bomb 596 MB).
TEST_F(HostileRepo, BombsAreRefusedWhileThePeakStaysSmall) {
  struct Bomb {
    const char* what;
    const char* file;
    std::string shell;  // writes the file in the seed folder
    std::string text;   // the failure's text
  };
  const Bomb bombs[] = {
      {"5000 aliases to 128 KiB", "blacklist.yaml",
       "awk 'BEGIN { printf \"- &a \"; for (i = 0; i < 131072; i++) printf \"x\"; print \"\"; "
       "for (i = 0; i < 5000; i++) print \"- *a\" }' > blacklist.yaml",
       "list entries too large: more than 624312 bytes, 4 times the file's size"},
      {"10 million one-letter entries", "blacklist.txt", "yes a | head -n 10000000 > blacklist.txt",
       "too many list entries: more than " + std::to_string(blacklist::kMaxListEntries)},
  };
  const long boundKib = (kSanitized ? 768 : 256) * 1024;
  startServer();
  bool first = true;
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.what);
    if (!first) std::filesystem::remove_all(bare());
    first = false;
    createRemote({{}, {}, bomb.shell + " && git add " + bomb.file});
    const std::string err = runUntilRefused({{"REPO_FILE", bomb.file}});
    EXPECT_TRUE(saysFailure(err, bomb.text)) << err;
    std::cout << "[ bomb     ] " << bomb.what << ": peak " << peakKib() / 1024 << " MiB\n";
    EXPECT_GT(peakKib(), 0);
    EXPECT_LT(peakKib(), boundKib) << "peak resident size in KiB";
    EXPECT_EQ(outsideState(), before_);
    EXPECT_EQ(commitCount(bare(), "main"), 1);
  }
}

// "logs", "logs/", "./logs", "logs//" and "/logs" are one folder: five
// traps in turn, one per spelling, append to one day file, and nothing else
// is added to the repository.
TEST_F(HostileRepo, SpellingsOfOneLogFolderShareOneDayFile) {
  startServer();
  createRemote({{{"blacklist.txt", "1.2.3.4\n"}}, {}, ""});
  const char* spellings[] = {"logs", "logs/", "./logs", "logs//", "/logs"};
  const char* addresses[] = {"203.0.113.7", "203.0.113.8", "198.51.100.9", "198.51.100.10",
                             "198.51.100.11"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(spellings[i]);
    auto env = defaultEnv("blacklist.txt");
    env["REPO_LOG_DIR"] = spellings[i];
    std::filesystem::remove(stderrPath());
    startApp(env);
    waitReady();
    trap(addresses[i]);
    ASSERT_TRUE(waitLog("Update complete")) << log();
    app_.reset();
  }
  const Day day = localDay(std::time(nullptr));
  EXPECT_EQ(commitCount(bare(), "main"), 6);
  EXPECT_EQ(gitOutput(bare(), "ls-tree -r --name-only main"), "blacklist.txt\nlogs/" + day.file());
  const std::string lines = showFile(bare(), "main", "logs/" + day.file());
  for (const char* address : addresses)
    EXPECT_NE(lines.find(" addr='" + std::string(address) + "'\n"), std::string::npos) << lines;
  EXPECT_EQ(outsideState(), before_);
}

// An absolute REPO_LOG_DIR names a folder inside the repository: the one
// it spells, not the folder of that name on the host, which stays as it was.
TEST_F(HostileRepo, AnAbsoluteLogFolderIsAFolderInsideTheWorkingCopy) {
  startServer();
  createRemote({{{"blacklist.txt", "1.2.3.4\n"}}, {}, ""});
  auto env = defaultEnv("blacklist.txt");
  env["REPO_LOG_DIR"] = sentinelFolder();
  startApp(env);
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  const std::string inside = sentinelFolder().substr(1) + "/" + localDay(std::time(nullptr)).file();
  EXPECT_EQ(gitOutput(bare(), "ls-tree -r --name-only main"), "blacklist.txt\n" + inside);
  EXPECT_NE(showFile(bare(), "main", inside).find(" addr='203.0.113.7'\n"), std::string::npos);
  EXPECT_EQ(outsideState(), before_);
}

}  // namespace
}  // namespace ipsnare::repotest

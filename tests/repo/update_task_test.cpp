// End-to-end tests of the update task: the application under test against
// a real git smart-HTTP remote, fed by real connections to its trap.
#include <gtest/gtest.h>

#include <filesystem>

#include "repo/repo_test_support.hpp"

namespace ipsnare::repotest {
namespace {

using namespace fixtures;

std::string lastMessage(const std::string& bareDir) {
  return gitOutput(bareDir, "log -1 --format=%B main");
}

void expectNoSecret(const std::string& text, const std::string& secret) {
  EXPECT_EQ(text.find(secret), std::string::npos) << "secret leaked in:\n" << text;
}

TEST_F(RepoEndToEnd, ClonesAtStartAndDoesNotPullWhileNothingIsQueued) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4\n"}});
  // Each pause after a look says it is alive, at most once per 100 ms with
  // this watchdog (a ping every half of a quarter of it): a pause of 50 ms
  // says it at most once, so a dozen pings after READY=1 are a dozen looks.
  auto env = defaultEnv("list.txt");
  env["WATCHDOG_USEC"] = "800000";
  startApp(env, {}, 50);
  waitReady();
  const std::string requestsAfterClone = server_->requestLog();
  for (int look = 0; look < 12; ++look)
    ASSERT_NE(notify_->receiveUntil("WATCHDOG=1", std::chrono::seconds(30)), "") << log();

  EXPECT_EQ(server_->requestLog(), requestsAfterClone) << "a look without a queued address "
                                                          "must not reach the remote";
  EXPECT_EQ(readFile(workDir() + "/repo/list.txt"), "1.2.3.4\n");
  const auto messages = logMessages(log());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Initializing the repository " + server_->url("list")),
            messages.end())
      << log();
  EXPECT_EQ(log().find("Updating the blacklist"), std::string::npos);
}

TEST_F(RepoEndToEnd, PullThatCannotFastForwardEndsTheProcess) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4\n"}});
  startApp(defaultEnv("list.txt"));
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();

  // The shared history is rewritten: the new tip does not descend from ours.
  const std::string git = "git --git-dir=" + shellQuote(bare());
  std::string rewritten;
  ASSERT_EQ(runShell(git + " -c user.name=other -c user.email=other@example.org commit-tree " +
                         "main^{tree} -m rewritten",
                     &rewritten),
            0);
  while (!rewritten.empty() && rewritten.back() == '\n') rewritten.pop_back();
  ASSERT_EQ(runShell(git + " update-ref refs/heads/main " + rewritten), 0);

  trap("203.0.113.8");
  EXPECT_EQ(exitCode(), 2) << log();
  const std::string err = log();
  EXPECT_NE(err.find("panic: non-fast-forward update"), std::string::npos) << err;
  EXPECT_EQ(gitOutput(bare(), "rev-parse main"), rewritten);
}

struct FormatCase {
  const char* name;
  const char* file;
  const char* before;
  const char* after;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FullCycle : public RepoEndToEnd, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FullCycle, AddsTheAddressCommitsAsTheRobotAndPushes) {
  const FormatCase& c = GetParam();
  startServer();
  createBareRepository(remotes_, "list", "main", {{c.file, c.before}, {"README", "x\n"}});
  startApp(defaultEnv(c.file));
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();

  const std::string b = bare();
  EXPECT_EQ(showFile(b, "main", c.file), c.after);
  EXPECT_EQ(commitCount(b, "main"), 2);
  EXPECT_EQ(gitOutput(b, "log -1 --format='%an <%ae>|%cn <%ce>' main"),
            std::string(kRobotSignature) + "|" + kRobotSignature);
  EXPECT_EQ(lastMessage(b), "Add 1 new addresses\n-------------------------------\n203.0.113.7");
  EXPECT_EQ(gitOutput(b, "show --format= --name-only main"), c.file);

  const std::vector<std::string> expected = {
      "Updating the blacklist", "Branch: main, File: " + std::string(c.file),
      "Pulling the repository", "Reading the file",
      "Added 1 new addresses",  "Writing to file",
      "Committing the changes", "Pushing the changes",
      "Update complete"};
  auto messages = logMessages(log());
  std::vector<std::string> cycle;
  for (const auto& m : messages)
    if (std::find(expected.begin(), expected.end(), m) != expected.end()) cycle.push_back(m);
  EXPECT_EQ(cycle, expected) << log();
  // The server's clone progress is copied to standard output.
  EXPECT_NE(out().find("Total "), std::string::npos) << out();
  expectNoSecret(log() + out(), kPassword);
}

INSTANTIATE_TEST_SUITE_P(
    ListFormats, FullCycle,
    ::testing::Values(
        FormatCase{"text", "list.txt", "# comment\n1.2.3.4\n", "1.2.3.4\n203.0.113.7"},
        FormatCase{"json", "data/list.json", "[\"1.2.3.4\"]", "[\"1.2.3.4\",\"203.0.113.7\"]"},
        FormatCase{"yaml", "list.yaml", "- 1.2.3.4\n- '*.9.9.9'\n",
                   "- 1.2.3.4\n- '*.9.9.9'\n- 203.0.113.7\n"},
        FormatCase{"yml", "list.yml", "[]\n", "- 203.0.113.7\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RepoEndToEnd, CoveredAddressMakesNoCommit) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "203.0.113.0/24\n"}});
  startApp(defaultEnv("list.txt"));
  waitReady();
  trap("203.0.113.7");
  // The line stands where the commit would have been made.
  ASSERT_TRUE(waitLog("No new addresses to add")) << log();
  EXPECT_EQ(commitCount(bare(), "main"), 1);
  EXPECT_EQ(log().find("Added "), std::string::npos);
}

TEST_F(RepoEndToEnd, DuplicatesAreAddedOnceInArrivalOrder) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  // A long pause, so all four connections land in one cycle.
  startApp(defaultEnv("list.txt"), {}, 4000);
  waitReady();
  trap("203.0.113.20");
  trap("198.51.100.4");
  trap("203.0.113.20");
  trap("203.0.113.20");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n203.0.113.20\n198.51.100.4");
  EXPECT_EQ(lastMessage(bare()),
            "Add 2 new addresses\n-------------------------------\n203.0.113.20\n198.51.100.4");
  EXPECT_NE(log().find("Added 2 new addresses"), std::string::npos);
}

// A stale working copy, this build's or one an earlier build left for the
// same remote (without the marker, its origin holding the credentials): the
// start removes it, clones afresh and the unpushed commit is gone.
TEST_F(RepoEndToEnd, StaleWorkingCopyWithUnpushedCommitIsDiscarded) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string stale = workDir() + "/repo";
  std::string withUserInfo = url("list");
  withUserInfo.insert(withUserInfo.find("://") + 3, std::string(kUser) + ":" + kPassword + "@");
  struct Way {
    const char* what;
    std::string clone;  // what the stale working copy was cloned from
    const char* mark;   // shell after the commit
  } ways[] = {{"marked by this build", bare(), " && touch .ipsnare-working-copy"},
              {"left by an earlier build", withUserInfo, ""}};
  int pushed = 1;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    app_.reset();
    std::filesystem::remove_all(stale);
    ASSERT_EQ(runShell("git clone -q " + shellQuote(way.clone) + " " + shellQuote(stale) +
                       " && cd " + shellQuote(stale) +
                       " && echo 6.6.6.6 >> list.txt && git -c user.name=x -c user.email=x@x"
                       " commit -qam stale" +
                       way.mark),
              0);
    startApp(defaultEnv("list.txt"));
    waitReady();
    trap(pushed == 1 ? "203.0.113.7" : "198.51.100.9");
    ASSERT_TRUE(waitLog("Update complete")) << log();
    ++pushed;
    EXPECT_EQ(showFile(bare(), "main", "list.txt").find("6.6.6.6"), std::string::npos);
    EXPECT_EQ(commitCount(bare(), "main"), pushed);
  }
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n203.0.113.7\n198.51.100.9");
}

TEST_F(RepoEndToEnd, UserWithoutPasswordSendsNoAuthorization) {
  startServer(false);  // an open remote
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  auto env = defaultEnv("list.txt");
  env["GIT_PASS"] = "";
  startApp(env);
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  const std::string requests = server_->requestLog();
  EXPECT_NE(requests.find("git-receive-pack"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("\"authorization\": \"Basic"), std::string::npos) << requests;
}

TEST_F(RepoEndToEnd, PasswordInTheUrlIsMaskedEverywhere) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  auto env = defaultEnv("list.txt");
  env["GIT_USER"] = "";
  env["GIT_PASS"] = "";
  env["GIT_REPO"] = "http://" + std::string(kUser) + ":" + kPassword +
                    "@127.0.0.1:" + std::to_string(server_->port()) + "/list.git";
  startApp(env);
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_NE(log().find("Initializing the repository http://robot:xxxxx@127.0.0.1:"),
            std::string::npos)
      << log();
  expectNoSecret(log() + out(), kPassword);
  // The clone's configuration names the remote without the password, which
  // went to the remote through the credential callback.
  const std::string config = readFile(workDir() + "/repo/.git/config");
  EXPECT_NE(config.find("url = http://127.0.0.1:"), std::string::npos) << config;
  expectNoSecret(config, kPassword);
  EXPECT_NE(server_->requestLog().find("\"authorization\": \"Basic"), std::string::npos);
}

// The password is kept in the process only: gone from its environment,
// and it warns that plain HTTP carries it unencrypted.
TEST_F(RepoEndToEnd, PasswordLeavesTheEnvironmentAndPlainHttpIsWarnedAbout) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  startApp(defaultEnv("list.txt"));
  waitReady();
  const std::string environ = readFile("/proc/" + std::to_string(app_->pid()) + "/environ");
  EXPECT_NE(environ.find("GIT_USER=robot"), std::string::npos);
  expectNoSecret(environ, kPassword);
  EXPECT_NE(log().find("The credentials for http://127.0.0.1:"), std::string::npos) << log();
  EXPECT_NE(log().find("are sent over plain HTTP, unencrypted"), std::string::npos) << log();
}

// A remote that redirects to another host: the credentials stay with the
// host of GIT_REPO, so the clone fails there without an Authorization header
// ever reaching the other host. GIT_REPO has to change: status 78.
TEST_F(RepoEndToEnd, RedirectToAnotherHostGetsNoCredentials) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string otherDir = tmp_ / "other";
  std::filesystem::create_directories(otherDir);
  fixtures::GitHttpServer other(remotes_, kUser, kPassword, otherDir, "127.0.0.2", "");
  fixtures::GitHttpServer redirecting(remotes_, "", "", tmp_.path(), "127.0.0.1", other.base());
  auto env = defaultEnv("list.txt");
  env["GIT_REPO"] = redirecting.url("list");
  startApp(env);
  EXPECT_EQ(exitCode(), 78) << log();
  const std::string requests = other.requestLog();
  EXPECT_NE(requests.find("info/refs"), std::string::npos) << "the redirect was followed";
  EXPECT_EQ(requests.find("\"authorization\": \"Basic"), std::string::npos) << requests;
  EXPECT_NE(log().find("a host the credentials are not for asked for a login (authentication "
                       "required by a host the credentials are not for)"),
            std::string::npos)
      << log();
}

// Failures that end the process with status 2 and the fatal text.
struct FatalCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;  // over the defaults
  bool trapFirst;                          // fails only in a cycle
  std::string stderrStart;
  std::vector<std::string> logged;     // messages logged before the end
  std::vector<std::string> notLogged;  // messages that must not come
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalPath : public RepoEndToEnd, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalPath, EndsWithStatusTwoAndThePanicText) {
  const FatalCase& c = GetParam();
  startServer();
  createBareRepository(remotes_, "list", "main", c.files);
  runShell("git --git-dir=" + shellQuote(bare()) + " branch other main");
  auto env = defaultEnv("list.txt");
  for (const auto& [k, v] : c.env) env[k] = v;
  startApp(env);
  if (c.trapFirst) {
    waitReady();
    trap("203.0.113.7");
  }
  EXPECT_EQ(exitCode(), 2) << log();
  const std::string err = log();
  const auto panic = err.find("panic: ");
  ASSERT_NE(panic, std::string::npos) << err;
  EXPECT_EQ(err.substr(panic, c.stderrStart.size()), c.stderrStart) << err;
  // The fatal text is no log record: it comes after the last one.
  EXPECT_EQ(err.find("level=", panic), std::string::npos) << err;
  EXPECT_EQ(err.find("level=panic"), std::string::npos) << err;
  const auto messages = logMessages(err);
  for (const auto& m : c.logged)
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m << "\n" << err;
  for (const auto& m : c.notLogged)
    EXPECT_EQ(std::find(messages.begin(), messages.end(), m), messages.end()) << m << "\n" << err;
  expectNoSecret(err + out(), kPassword);
  expectNoSecret(err + out(), "wrong-Pa55word");
  EXPECT_EQ(commitCount(bare(), "main"), 1);
}

INSTANTIATE_TEST_SUITE_P(Failures, FatalPath,
                         ::testing::Values(
                             // A list file name without a format and an empty GIT_REPO are
                             // mistakes in the settings: start-up refuses them with status 78
                             // (tests/app), before the update task starts; so are refused
                             // credentials, a missing branch or list file, which start-up checks
                             // against the remote before it is ready (startup_checks_test).
                             FatalCase{"InvalidCidr",
                                       {{"list.txt", "10.0.0.0/33\n"}},
                                       {},
                                       true,
                                       "panic: invalid CIDR address: 10.0.0.0/33\n\n",
                                       {"Reading the file"},
                                       {"Added 1 new addresses"}},
                             // An entry is outside text: its control characters cannot reach
                             // the terminal through the fatal text.
                             FatalCase{"ControlCharactersOfAnEntry",
                                       {{"list.txt", "10.0.0.0/33\x1b[31m\r\n"}},
                                       {},
                                       true,
                                       "panic: invalid CIDR address: 10.0.0.0/33\\x1b[31m\\x0d\n\n",
                                       {"Reading the file"},
                                       {"Added 1 new addresses"}},
                             FatalCase{"DayLogFolderIsAFile",
                                       {{"list.txt", "1.2.3.4\n"}},
                                       {{"REPO_LOG_DIR", "list.txt"}},
                                       true,
                                       "panic: open repo/list.txt/",
                                       {"Writing to file"},
                                       {"Committing the changes"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every step names the configured branch, so a branch other than the
// remote's default is pulled, read and pushed; and the day's file is staged
// where it was written, also when the log folder's name holds "repo/".
struct PlaceCase {
  const char* name;
  const char* branch;
  const char* logDir;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class Places : public RepoEndToEnd, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Places, CycleLandsOnTheBranchWithTheDayFileWhereItWasWritten) {
  const PlaceCase& c = GetParam();
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  runShell("git --git-dir=" + shellQuote(bare()) + " branch other main");
  auto env = defaultEnv("list.txt");
  env["GIT_BRANCH"] = c.branch;
  env["REPO_LOG_DIR"] = c.logDir;
  startApp(env);
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  trap("198.51.100.9");
  ASSERT_TRUE(waitLog("Update complete", 2)) << log();

  EXPECT_EQ(showFile(bare(), c.branch, "list.txt"), "1.2.3.4\n203.0.113.7\n198.51.100.9");
  EXPECT_EQ(commitCount(bare(), c.branch), 3);
  if (std::string(c.branch) != "main") {
    EXPECT_EQ(commitCount(bare(), "main"), 1);
  }
  const std::string files =
      gitOutput(bare(), "show --format= --name-only " + std::string(c.branch));
  std::string dayFile;
  for (const auto& file : splitLines(files))
    if (file != "list.txt") dayFile = file;
  ASSERT_EQ(dayFile.rfind(std::string(c.logDir) + "/", 0), 0u) << files;
  const std::string day = showFile(bare(), c.branch, dayFile);
  EXPECT_NE(day.find(" addr='203.0.113.7'\n"), std::string::npos) << day;
  EXPECT_NE(day.find(" addr='198.51.100.9'\n"), std::string::npos) << day;
  EXPECT_EQ(readFile(workDir() + "/repo/" + dayFile), day);
}

INSTANTIATE_TEST_SUITE_P(Cases, Places,
                         ::testing::Values(PlaceCase{"NonDefaultBranch", "other", "logs"},
                                           PlaceCase{"LogFolderNamedRepo", "main", "x/repo/y"},
                                           PlaceCase{"LogFolderEndingInRepo", "main", "myrepo/x"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The list is shared by many traps: another push between our pull and our
// push must cost a retry, not the addresses.
struct MovedCase {
  const char* name;
  bool serverSide;  // moved by a pre-receive hook, after the advertisement
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class MovedBranch : public RepoEndToEnd, public ::testing::WithParamInterface<MovedCase> {
 protected:
  // A pre-receive hook that moves the branch under the running push.
  void installMovingHook() const {
    const std::string marker = tmp_ / "moved";
    std::string hook =
        "#!/bin/sh\n"
        "unset GIT_QUARANTINE_PATH GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES\n";
    hook += "test -e " + shellQuote(marker) + " && exit 0\ntouch " + shellQuote(marker) + "\n";
    hook +=
        "cd " + shellQuote(bare()) +
        " || exit 1\n"
        "old=$(git rev-parse main)\n"
        "blob=$( (git show main:list.txt; printf '\\n192.0.2.55') | git hash-object -w --stdin)\n"
        "tree=$(printf '100644 blob %s\\tlist.txt\\n' $blob | git mktree)\n"
        "new=$(git -c user.name=o -c user.email=o@o commit-tree $tree -p $old -m other)\n"
        "git update-ref refs/heads/main $new $old\n"
        "exit 0\n";
    writeFile(bare() + "/hooks/pre-receive", hook);
    runShell("chmod +x " + shellQuote(bare() + "/hooks/pre-receive"));
  }
};

TEST_P(MovedBranch, RetriesAndEveryAddressLands) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  auto env = defaultEnv("list.txt");
  env["REPO_LOG_DIR"] = "logs";
  std::vector<std::string> args;
  if (GetParam().serverSide)
    installMovingHook();
  else
    server_->setBeforePush(moveOnceCommand());
  startApp(env, args, 4000);
  waitReady();
  trap("203.0.113.7");
  trap("198.51.100.9");
  ASSERT_TRUE(waitLog("Update complete")) << log();

  const std::string list = showFile(bare(), "main", "list.txt");
  EXPECT_EQ(list, "1.2.3.4\n192.0.2.55\n203.0.113.7\n198.51.100.9");
  EXPECT_EQ(countText(stderrPath(), "Push rejected, retrying the update (attempt 2)"), 1u) << log();
  EXPECT_EQ(commitCount(bare(), "main"), 3);
  EXPECT_EQ(lastMessage(bare()),
            "Add 2 new addresses\n-------------------------------\n203.0.113.7\n198.51.100.9");
  // The day's file holds this cycle's lines once, although it was written twice.
  const std::string files = gitOutput(bare(), "show --format= --name-only main");
  ASSERT_NE(files.find("logs/"), std::string::npos) << files;
  const std::string dayFile = files.substr(
      files.find("logs/"), files.find('\n', files.find("logs/")) - files.find("logs/"));
  const std::string day = showFile(bare(), "main", dayFile);
  EXPECT_EQ(std::count(day.begin(), day.end(), '\n'), 2) << day;
  EXPECT_NE(day.find(" server=':2222' addr='203.0.113.7'\n"), std::string::npos) << day;
  EXPECT_NE(day.find(" server=':2222' addr='198.51.100.9'\n"), std::string::npos) << day;
}

INSTANTIATE_TEST_SUITE_P(Ways, MovedBranch,
                         ::testing::Values(MovedCase{"BeforeTheAdvertisement", false},
                                           MovedCase{"UnderTheRunningPush", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A branch that moves under every push exhausts the cycle's push budget:
// the process goes on, and the addresses wait in the queue until a later
// cycle gets through. The warning counts the addresses still to be added,
// not the records taken (a repeat, an address the list covers), and each
// refusal that is retried is said once, before the back-off.
TEST_F(RepoEndToEnd, BranchThatKeepsMovingDefersTheAddressesUntilAPushGetsThrough) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4\n198.51.100.9"}});
  const std::string hook =
      "#!/bin/sh\n"
      "unset GIT_QUARANTINE_PATH GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES\n"
      "cd " +
      shellQuote(bare()) +
      " || exit 1\n"
      "old=$(git rev-parse main)\n"
      "new=$(git -c user.name=o -c user.email=o@o commit-tree main^{tree} -p $old -m other)\n"
      "git update-ref refs/heads/main $new $old\n";
  writeFile(bare() + "/hooks/pre-receive", hook);
  runShell("chmod +x " + shellQuote(bare() + "/hooks/pre-receive"));
  // One look at the queue before the knocks, the next one after them all.
  startApp(defaultEnv("list.txt"), {"--push-policy-ms=10000,50,300"}, 3000);
  waitReady();
  trap("203.0.113.7");
  trap("203.0.113.7");
  trap("198.51.100.9");
  ASSERT_TRUE(waitLog("Push still rejected after")) << log();
  const std::string first = log();
  const std::string marker = "Push still rejected after ";
  const std::size_t from = first.find(marker) + marker.size();
  const std::string deferral = first.substr(from, first.find('\n', from) - from);
  EXPECT_NE(deferral.find(" attempts, keeping 1 addresses for the next update"), std::string::npos)
      << first;
  const int attempts = std::stoi(deferral);
  ASSERT_GE(attempts, 2) << first;
  // Attempts 2 to N were announced, each right after a refused push; the
  // last refusal is not retried and is not announced as one.
  std::size_t at = 0;
  for (int attempt = 2; attempt <= attempts; ++attempt) {
    const std::string retry =
        "Push rejected, retrying the update (attempt " + std::to_string(attempt) + ")";
    EXPECT_EQ(countText(stderrPath(), retry), 1u) << first;
    const std::size_t pushed = first.find("Pushing the changes", at);
    const std::size_t said = first.find(retry, at);
    EXPECT_LT(pushed, said) << retry << "\n" << first;
    EXPECT_EQ(first.find("Pushing the changes", pushed + 1),
              first.find("Pushing the changes", said))
        << retry << " not before the next push\n"
        << first;
    at = said;
  }
  EXPECT_EQ(countText(stderrPath(), "Push rejected, retrying the update"),
            static_cast<std::size_t>(attempts - 1))
      << first;

  // The branch stops moving: the next cycle takes the address again.
  std::filesystem::remove(bare() + "/hooks/pre-receive");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(log().find("panic: "), std::string::npos) << log();
  const std::string list = showFile(bare(), "main", "list.txt");
  EXPECT_EQ(list, "1.2.3.4\n198.51.100.9\n203.0.113.7");
}

// The refusal is said as soon as it is seen; the fetch after the back-off
// finds the branch where it was, and that ends the process: one push, the
// refusal line, then the fatal text.
TEST_F(RepoEndToEnd, DecliningHookIsNoMovedBranch) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  writeFile(bare() + "/hooks/pre-receive", "#!/bin/sh\necho 'no pushes today'\nexit 1\n");
  runShell("chmod +x " + shellQuote(bare() + "/hooks/pre-receive"));
  startApp(defaultEnv("list.txt"));
  waitReady();
  trap("203.0.113.7");
  EXPECT_EQ(exitCode(), 2) << log();
  const std::string err = log();
  EXPECT_EQ(countText(stderrPath(), "Pushing the changes"), 1u) << err;
  EXPECT_EQ(countText(stderrPath(), "Push rejected, retrying the update (attempt 2)"), 1u) << err;
  const std::size_t panic =
      err.find("panic: failed to push refs/heads/main: pre-receive hook declined");
  ASSERT_NE(panic, std::string::npos) << err;
  EXPECT_LT(err.find("Push rejected"), panic) << err;
  // The hook's output is the server's progress, copied to stdout.
  EXPECT_NE(out().find("no pushes today"), std::string::npos) << out();
}

}  // namespace
}  // namespace ipsnare::repotest

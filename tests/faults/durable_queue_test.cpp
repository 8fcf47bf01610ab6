// What a process trapped survives its end: a kill or a stop before the first
// push, the fatal path in the middle of a cycle, a damaged journal, and a
// remote that stops answering in the middle of a push. Each run is a real
// process against the smart-HTTP remote, restarted in the same folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "faults/fault_fixture.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::faults {
namespace {

using namespace fixtures;
using Clock = std::chrono::steady_clock;

constexpr const char* kOther = "198.51.100.23";
// Long enough that no cycle runs before the test ends the process.
constexpr int kNoCyclePauseMs = 600'000;

std::string journalPath(const std::string& workDir) { return workDir + "/queue.journal"; }

// The processes below `root` (children, their children, ...), from the
// parent each one names in /proc.
std::set<pid_t> processesBelow(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
  }
  std::set<pid_t> below;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t at = next.back();
    next.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it)
      if (below.insert(it->second).second) next.push_back(it->second);
  }
  return below;
}

// Running: it exists and is not a zombie waiting to be reaped.
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

struct EndCase {
  const char* name;
  int signal;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndBeforeThePush : public FaultTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndBeforeThePush, TheNextStartPushesWhatWasTrappedOnce) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  startApp(defaultEnv("list.txt"), {}, kNoCyclePauseMs);
  waitReady();
  trap(kAddress);
  trap(kOther);
  trap(kAddress);
  ASSERT_EQ(::kill(app_->pid(), GetParam().signal), 0);
  ASSERT_TRUE(app_->waitExit(std::chrono::seconds(10)).has_value());
  EXPECT_EQ(commitCount(bare(), "main"), 1) << "nothing was pushed before the end";

  startApp(defaultEnv("list.txt"));
  ASSERT_TRUE(waitLog("Restored 3 queued connections from the journal")) << log();
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"),
            "1.2.3.4\n" + std::string(kAddress) + "\n" + kOther);
  EXPECT_EQ(commitCount(bare(), "main"), 2);

  // Pushed, the records are dropped from the journal: a third start has
  // nothing to restore, says nothing about it, and pushes nothing.
  startApp(defaultEnv("list.txt"));
  waitReady();
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(log().find("Restored"), std::string::npos) << log();
  EXPECT_EQ(commitCount(bare(), "main"), 2);
}

INSTANTIATE_TEST_SUITE_P(Faults, EndBeforeThePush,
                         ::testing::Values(EndCase{"Killed", SIGKILL}, EndCase{"Stopped", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fatal path takes the cycle's records with the process, but not out of
// the journal: once the list is mended, the next start pushes them.
TEST_F(Faults, FatalCycleLeavesItsRecordsForTheNextStart) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4\n10.0.0.0/33"}});
  startApp(defaultEnv("list.txt"));
  waitReady();
  trap(kAddress);
  ASSERT_EQ(exitCode(), 2) << log();
  EXPECT_EQ(expectFatalText(log()), "invalid CIDR address: 10.0.0.0/33");

  ASSERT_EQ(runShell("set -e; cd " + shellQuote(tmp_.path()) + "; rm -rf mend; git clone -q " +
                     shellQuote(bare()) +
                     " mend; cd mend; printf '1.2.3.4\\n10.0.0.0/8' > list.txt;"
                     " git -c user.name=o -c user.email=o@o commit -qam mend; git push -q"),
            0);
  startApp(defaultEnv("list.txt"));
  ASSERT_TRUE(waitLog("Restored 1 queued connections from the journal")) << log();
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n10.0.0.0/8\n" + std::string(kAddress));
}

// A damaged journal: what is valid is restored, the rest warned about once,
// and the trap runs on.
TEST_F(Faults, DamagedJournalRestoresWhatIsValidAndTheTrapRuns) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  writeFile(journalPath(workDir()),
            "# ipsnare pending queue, format 1\n"
            "1765870000000000000 " +
                std::string(kOther) +
                " :2222\n"
                "\x01\x02 garbage\xff\n"
                "1765870000000000000 203.0.113.");  // cut short
  auto env = defaultEnv("list.txt");
  env["REPO_LOG_DIR"] = "logs";
  startApp(env);
  ASSERT_TRUE(waitLog("Skipped 2 damaged lines of the journal")) << log();
  ASSERT_TRUE(waitLog("Restored 1 queued connections from the journal")) << log();
  ASSERT_TRUE(waitLog("Update complete")) << log();
  trap(kAddress);
  ASSERT_TRUE(waitLog("Update complete", 2)) << log();
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"),
            "1.2.3.4\n" + std::string(kOther) + "\n" + kAddress);
  EXPECT_EQ(countText(stderrPath(), "Skipped 2 damaged lines"), 1u);
  // The restored record kept its trap time (December 2025), which its line
  // in the day's file shows.
  std::string dayFile;
  for (const auto& file : splitLines(gitOutput(bare(), "show --format= --name-only main~1")))
    if (file.rfind("logs/", 0) == 0) dayFile = file;
  const std::string day = showFile(bare(), "main", dayFile);
  EXPECT_EQ(day.rfind("2025-12-1", 0), 0u) << day;
  EXPECT_NE(day.find(" addr='" + std::string(kOther) + "'"), std::string::npos) << day;
}

// A remote that stops answering in the middle of a push is given up after
// the stall limit; the process ends through the fatal path, and the next
// start, with the remote back, pushes the record.
TEST_F(Faults, RemoteThatStopsAnsweringMidPushIsGivenUpAndNothingIsLost) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string stopped = tmp_ / "stopped";
  server_->setBeforePush("test -e " + shellQuote(stopped) + " || { touch " + shellQuote(stopped) +
                         "; kill -STOP " + std::to_string(serverPid()) + "; }");
  startApp(defaultEnv("list.txt"), {"--git-limits-ms=3000"});
  waitReady();
  trap(kAddress);
  ASSERT_TRUE(waitLog("Pushing the changes")) << log();
  const auto pushing = Clock::now();
  ASSERT_EQ(exitCode(20), 2) << log();
  const auto heldFor = Clock::now() - pushing;
  EXPECT_LT(heldFor, std::chrono::seconds(10)) << "the stall limit is 3 s";
  EXPECT_NE(expectFatalText(log()).find("no progress for 3 s"), std::string::npos) << log();

  ASSERT_EQ(::kill(serverPid(), SIGCONT), 0);
  startApp(defaultEnv("list.txt"));
  ASSERT_TRUE(waitLog("Restored 1 queued connections from the journal")) << log();
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n" + std::string(kAddress));
}

// A trap killed while its first clone waits for the remote leaves nothing of
// its own running: no git, no helper git started, nothing that could touch
// the folder the next start clones into. That start restores the record
// from the journal and pushes it, once the remote answers again.
TEST_F(Faults, KilledDuringItsFirstCloneLeavesNothingRunning) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string hold = tmp_ / "git-hold";
  writeFile(hold, "");
  startApp(defaultEnv("list.txt"));
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (server_->requestLog().find("info/refs") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(server_->requestLog().find("info/refs"), std::string::npos) << log();
  trap(kAddress);
  const std::set<pid_t> firstRun = processesBelow(app_->pid());
  ASSERT_FALSE(firstRun.empty()) << "the clone runs no process";
  ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
  ASSERT_TRUE(app_->waitExit(std::chrono::seconds(10)).has_value());
  // They are killed at once; the bound only keeps a broken build from
  // hanging the suite.
  const auto leftOver = [&] {
    for (const pid_t pid : firstRun)
      if (isRunning(pid)) return true;
    return false;
  };
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (leftOver() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(leftOver()) << "a process of the killed run is left";

  startApp(defaultEnv("list.txt"));
  ASSERT_TRUE(waitLog("Restored 1 queued connections from the journal")) << log();
  std::filesystem::remove(hold);
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n" + std::string(kAddress));
  EXPECT_EQ(commitCount(bare(), "main"), 2);
}

}  // namespace
}  // namespace ipsnare::faults

// What a process trapped survives: a kill or a stop before the first push, a
// cycle that fails on the list and a kill after it, a damaged journal, and a
// remote that stops answering in the middle of a push. Each run is a real
// process against the smart-HTTP remote, restarted in the same folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

// A list that does not decode ends the cycle, not the process, and its
// records stay in the journal: killed meanwhile, the trap restores them at
// the next start and, once the list is mended, pushes them.
TEST_F(Faults, FailedCycleLeavesItsRecordsInTheJournal) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4\n10.0.0.0/33"}});
  startApp(defaultEnv("list.txt"));
  waitReady();
  trap(kAddress);
  ASSERT_TRUE(waitLog("invalid CIDR address: 10.0.0.0/33")) << log();
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(log().find("panic: "), std::string::npos) << log();
  app_.reset();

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
// the stall limit: the cycle ends, the trap does not, and the next try,
// with the remote back, pushes the record.
TEST_F(Faults, RemoteThatStopsAnsweringMidPushIsGivenUpAndNothingIsLost) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string stopped = tmp_ / "stopped";
  server_->setBeforePush("test -e " + shellQuote(stopped) + " || { touch " + shellQuote(stopped) +
                         "; kill -STOP " + std::to_string(serverPid()) + "; }");
  startApp(defaultEnv("list.txt"), {"--git-limits-ms=3000", "--retry-ms=1000,2000"});
  waitReady();
  trap(kAddress);
  ASSERT_TRUE(waitLog("Pushing the changes")) << log();
  const auto pushing = Clock::now();
  ASSERT_TRUE(waitLog("Update failed: ", 1, 20)) << log();
  const auto heldFor = Clock::now() - pushing;
  EXPECT_LT(heldFor, std::chrono::seconds(10)) << "the stall limit is 3 s";
  EXPECT_NE(log().find("no progress for 3 s"), std::string::npos) << log();
  EXPECT_TRUE(running()) << log();

  ASSERT_EQ(::kill(serverPid(), SIGCONT), 0);
  ASSERT_TRUE(waitLog("Update complete", 1, 60)) << log();
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n" + std::string(kAddress));
}

}  // namespace
}  // namespace ipsnare::faults

// The merger against the smart-HTTP remote with traps in inbox mode: what a
// round makes of several inboxes (the list, the reports, the day's log, the
// bookkeeping), and the drills, each ending with every record on the list
// exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "fixtures/log_lines.hpp"
#include "merger/fleet_fixture.hpp"
#include "metrics/metrics_client.hpp"

namespace ipsnare::mergertest {
namespace {

using namespace fixtures;

constexpr const char* kBookkeeping = "refs/heads/ipsnare-merged/main";

TEST_F(Fleet, OneRoundMergesSeveralInboxesWithReportsAndTheDayLog) {
  serveList("192.0.2.0/24\n203.0.113.9");
  for (int t = 0; t < 3; ++t) startTrap(t);
  knock(0, "203.0.113.7");
  knock(1, "198.51.100.3");
  knock(1, "203.0.113.7");  // on two traps: added once, for its first record
  knock(2, "203.0.113.9");  // covered already
  for (int t = 0; t < 3; ++t)
    ASSERT_TRUE(waitTrap(t, "Update complete")) << logOf("trap" + std::to_string(t));
  const std::string inboxBefore = gitOutput(bare(), "rev-parse refs/heads/traps/t1");

  ASSERT_EQ(mergeOnce(), 0) << logOf("once");
  const auto list = listed();
  expectListedOnce(list, {"203.0.113.7", "198.51.100.3"}, 2);
  const std::string message = gitOutput(bare(), "log -1 --format=%B main");
  EXPECT_TRUE(message.starts_with("Add 2 new addresses\n-------------------------------\n"))
      << message;
  EXPECT_NE(message.find("\n203.0.113.7"), std::string::npos) << message;
  EXPECT_NE(message.find("\n198.51.100.3"), std::string::npos) << message;
  EXPECT_EQ(gitOutput(bare(), "log -1 --format=%an%n%cn main"), "Blacklist Robot\nBlacklist Robot");
  // The day's file: one line per added address, with its knock's time and
  // listen address.
  const std::string dayFiles = gitOutput(bare(), "ls-tree -r --name-only main logs");
  ASSERT_EQ(splitLines(dayFiles).size(), 1u) << dayFiles;
  const auto dayLines = splitLines(showFile(bare(), "main", dayFiles));
  ASSERT_EQ(dayLines.size(), 2u);
  EXPECT_NE(dayLines[0].find("server=':2300' addr='203.0.113.7'"), std::string::npos)
      << dayLines[0];
  EXPECT_NE(dayLines[1].find("server=':2301' addr='198.51.100.3'"), std::string::npos)
      << dayLines[1];
  // The bookkeeping names each inbox's tip; the inboxes are as they were.
  const std::string bookkeeping = showFile(bare(), kBookkeeping, "merged");
  EXPECT_NE(bookkeeping.find("traps/t1 " + inboxBefore + " 1 "), std::string::npos) << bookkeeping;
  EXPECT_EQ(gitOutput(bare(), "rev-parse refs/heads/traps/t1"), inboxBefore);

  // A round with nothing new makes no commit on the list.
  const std::string tip = gitOutput(bare(), "rev-parse main");
  ASSERT_EQ(mergeOnce(), 0) << logOf("once");
  EXPECT_EQ(gitOutput(bare(), "rev-parse main"), tip);
  EXPECT_NE(logOf("once").find("No new addresses to add"), std::string::npos) << logOf("once");
}

// Killed with SIGKILL before its push reached the server, or right after
// the server took it: the next merger adds what is missing, nothing twice.
TEST_F(Fleet, MergerKilledBeforeOrAfterItsPushLosesNothing) {
  struct Case {
    const char* what;
    bool afterThePush;
  } cases[] = {{"before its push", false}, {"after its push", true}};
  serveList("192.0.2.0/24");
  startTrap(0);
  startTrap(1);
  const std::string pidFile = tmp_ / "merger.pid";
  const std::string killMerger = "kill -9 $(cat " + shellQuote(pidFile) + ")";
  std::vector<std::string> all;
  int round = 0;
  for (const Case& c : cases) {
    const std::vector<std::string> addresses{"203.0.113." + std::to_string(10 + round),
                                             "198.51.100." + std::to_string(10 + round)};
    knock(0, addresses[0]);
    knock(1, addresses[1]);
    ASSERT_TRUE(waitTrap(0, "Update complete", round + 1));
    ASSERT_TRUE(waitTrap(1, "Update complete", round + 1));
    const std::string hook = bare() + "/hooks/post-receive";
    if (c.afterThePush) {
      writeFile(hook, "#!/bin/sh\nwhile read old new ref; do [ \"$ref\" = refs/heads/main ] && " +
                          killMerger + "; done; rm -f \"$0\"\n");
      ASSERT_EQ(runShell("chmod +x " + shellQuote(hook)), 0);
    } else {
      server_->setBeforePush(killMerger);
    }
    TestProcess& merger = startOnce("killed");
    writeFile(pidFile, std::to_string(merger.pid()));
    const auto status = merger.waitExit(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << c.what << "\n" << logOf("killed");
    server_->setBeforePush("true");
    EXPECT_EQ(listed().count(addresses[0]), c.afterThePush ? 1u : 0u) << c.what;

    ASSERT_EQ(mergeOnce(), 0) << logOf("once");
    all.insert(all.end(), addresses.begin(), addresses.end());
    expectListedOnce(listed(), all, 1);
    for (const auto& address : all) EXPECT_EQ(reports(address), 1) << c.what << ": " << address;
    ++round;
  }
}

// Two mergers by mistake: their pushes take turns through the leases, and
// the list ends with every knock once.
TEST_F(Fleet, TwoMergersTakeTurnsAndAddEachAddressOnce) {
  serveList("192.0.2.0/24");
  for (int t = 0; t < 3; ++t) startTrap(t);
  startMerger("first", 100);
  startMerger("second", 100);
  std::vector<std::string> addresses;
  for (int i = 0; i < 8; ++i)
    for (int t = 0; t < 3; ++t) {
      addresses.push_back("203.0.113." + std::to_string(20 + i * 3 + t));
      knock(t, addresses.back());
    }
  ASSERT_TRUE(waitListed(addresses)) << logOf("first") << logOf("second");
  // Killed wherever they are: nothing either left half done may show.
  stopProcess("first");
  stopProcess("second");
  expectListedOnce(listed(), addresses, 1);
  for (const auto& address : addresses) EXPECT_EQ(reports(address), 1) << address;
}

// A merger stopped while the traps pushed again and again catches up when
// it starts, a bounded number of commits per inbox a round.
TEST_F(Fleet, MergerStoppedForAWhileCatchesUpInBoundedRounds) {
  serveList("192.0.2.0/24");
  startTrap(0);
  startTrap(1);
  std::vector<std::string> addresses;
  for (int i = 0; i < 5; ++i)
    for (int t = 0; t < 2; ++t) {
      addresses.push_back("198.51.100." + std::to_string(30 + i * 2 + t));
      knock(t, addresses.back());
      ASSERT_TRUE(waitTrap(t, "Update complete", static_cast<std::size_t>(i + 1)));
    }
  EXPECT_EQ(gitOutput(bare(), "rev-list --count refs/heads/traps/t0"), "5");
  startMerger("merger", 60'000, {"--merge-read-limits=2,33554432,67108864"});
  ASSERT_TRUE(waitListed(addresses)) << logOf("merger");
  expectListedOnce(listed(), addresses, 1);
  // Three rounds of at most two commits per inbox, the later ones at once
  // (the last round's line follows its push, so it is waited for).
  EXPECT_TRUE(waitLogOf("merger", "Merged ", 3u)) << logOf("merger");
}

// A trap killed while its push waited at the server, or right after the
// server took it: its journal brings the records back at its next start,
// and the merger adds each once, even when the inbox holds it twice.
TEST_F(Fleet, TrapKilledMidPushHasItsRecordsOnTheListOnce) {
  struct Case {
    const char* what;
    bool landed;
  } cases[] = {{"before the push landed", false}, {"after the push landed", true}};
  serveList("192.0.2.0/24");
  const std::string pidFile = tmp_ / "trap.pid";
  const std::string killTrap = "kill -9 $(cat " + shellQuote(pidFile) + ")";
  std::vector<std::string> all;
  int round = 0;
  for (const Case& c : cases) {
    startTrap(0);
    writeFile(pidFile, std::to_string(process("trap0").pid()));
    const std::string hook = bare() + "/hooks/post-receive";
    if (c.landed) {
      writeFile(hook, "#!/bin/sh\n" + killTrap + "; rm -f \"$0\"\n");
      ASSERT_EQ(runShell("chmod +x " + shellQuote(hook)), 0);
    } else {
      server_->setBeforePush(killTrap);
    }
    const std::string address = "203.0.113." + std::to_string(40 + round++);
    knock(0, address);
    const auto status = process("trap0").waitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << c.what << "\n" << logOf("trap0");
    server_->setBeforePush("true");

    startTrap(0);
    ASSERT_TRUE(waitTrap(0, "Restored 1 queued connections from the journal")) << logOf("trap0");
    ASSERT_TRUE(waitTrap(0, "Update complete")) << logOf("trap0");
    ASSERT_EQ(mergeOnce(), 0) << logOf("once");
    all.push_back(address);
    expectListedOnce(listed(), all, 1);
    EXPECT_EQ(reports(address), 1) << c.what;
  }
}

// An inbox that cannot be read is skipped with a warning; the round merges
// the others, and the metrics show the inbox's records waiting.
TEST_F(Fleet, UnreadableInboxIsSkippedWithoutStoppingTheRound) {
  serveList("192.0.2.0/24");
  startTrap(0);
  knock(0, "203.0.113.50");
  ASSERT_TRUE(waitTrap(0, "Update complete"));
  // Another inbox whose records file holds a line that is no record.
  ASSERT_EQ(runShell("cd " + shellQuote(bare()) +
                     " && export GIT_DIR=. && b=$(printf '1 203.0.113.51 :1\\nno record\\n' | "
                     "git hash-object -w --stdin) && t=$(printf '100644 blob %s\\trecords\\n' "
                     "$b | git mktree) && c=$(git -c user.name=x -c user.email=x@x commit-tree $t "
                     "-m bad) && git update-ref refs/heads/traps/bad $c"),
            0);
  startMerger("merger", 300, {}, {{"METRICS_LISTEN", "127.0.0.1:9464"}});
  ASSERT_TRUE(waitListed({"203.0.113.50"})) << logOf("merger");
  ASSERT_TRUE(waitLogOf("merger", "Inbox traps/bad skipped: commit ")) << logOf("merger");
  EXPECT_NE(logOf("merger").find("line 2 of the records file is no record; its records wait"),
            std::string::npos)
      << logOf("merger");
  EXPECT_EQ(listed().count("203.0.113.51"), 0u);
  const auto scrape =
      metrics_test::scrapeUntil(9464, "ipsnare_inbox_records_merged_total{inbox=\"traps/t0\"}", 1);
  EXPECT_EQ(metrics_test::sampleValue(scrape.body, "ipsnare_inbox_unreadable{inbox=\"traps/bad\"}"),
            1)
      << scrape.body;
  EXPECT_GT(metrics_test::sampleValue(
                scrape.body, "ipsnare_inbox_oldest_unmerged_age_seconds{inbox=\"traps/bad\"}"),
            0)
      << scrape.body;
  EXPECT_EQ(metrics_test::sampleValue(
                scrape.body, "ipsnare_inbox_oldest_unmerged_age_seconds{inbox=\"traps/t0\"}"),
            0)
      << scrape.body;
  EXPECT_EQ(metrics_test::promtoolProblems(scrape.body), "");
  EXPECT_FALSE(process("merger").waitExit(std::chrono::milliseconds(0)).has_value());
}

// Fully merged inboxes are emptied once their history is long enough, and
// deleted once silent long enough, each under a lease: the trap builds on
// what it finds, and its next records are merged as before.
TEST_F(Fleet, MergedInboxesAreEmptiedOrDeletedAndTheTrapGoesOn) {
  serveList("192.0.2.0/24");
  startTrap(0);
  knock(0, "203.0.113.60");
  ASSERT_TRUE(waitTrap(0, "Update complete"));
  ASSERT_EQ(mergeOnce({"--merge-housekeeping=1,3600"}), 0) << logOf("once");
  EXPECT_NE(logOf("once").find("Emptied 1 merged inboxes and deleted 0 silent ones"),
            std::string::npos)
      << logOf("once");
  EXPECT_EQ(gitOutput(bare(), "ls-tree refs/heads/traps/t0"), "") << "not emptied";
  EXPECT_EQ(gitOutput(bare(), "rev-list --count refs/heads/traps/t0"), "1");
  EXPECT_NE(showFile(bare(), "refs/heads/ipsnare-merged/main", "merged")
                .find("traps/t0 " + gitOutput(bare(), "rev-parse refs/heads/traps/t0") + " 0 "),
            std::string::npos);

  knock(0, "203.0.113.61");
  ASSERT_TRUE(waitTrap(0, "Update complete", 2)) << logOf("trap0");
  EXPECT_NE(logOf("trap0").find("the push was refused 1 times"), std::string::npos);
  ASSERT_EQ(mergeOnce({"--merge-housekeeping=1000,0"}), 0) << logOf("once");
  EXPECT_NE(logOf("once").find("Emptied 0 merged inboxes and deleted 1 silent ones"),
            std::string::npos)
      << logOf("once");
  EXPECT_EQ(gitOutput(bare(), "rev-parse -q --verify refs/heads/traps/t0"), "");
  EXPECT_EQ(showFile(bare(), "refs/heads/ipsnare-merged/main", "merged").find("traps/t0"),
            std::string::npos);

  knock(0, "203.0.113.62");
  ASSERT_TRUE(waitTrap(0, "Update complete", 3)) << logOf("trap0");
  ASSERT_EQ(mergeOnce(), 0) << logOf("once");
  expectListedOnce(listed(), {"203.0.113.60", "203.0.113.61", "203.0.113.62"}, 1);
}

}  // namespace
}  // namespace ipsnare::mergertest

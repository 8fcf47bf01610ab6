// The merger against the smart-HTTP remote with traps in inbox mode: what a
// round makes of several inboxes (the list, the reports, the day's log, the
// bookkeeping), and the drills, each ending with every record on the list
// exactly once.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "fixtures/log_lines.hpp"
#include "merger/fleet_fixture.hpp"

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

}  // namespace
}  // namespace ipsnare::mergertest

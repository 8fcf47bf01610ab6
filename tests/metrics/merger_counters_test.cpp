// The merger's figures per inbox across rounds: ages taken at the scrape,
// totals kept, deleted inboxes gone, a failed round changing nothing.
#include "metrics/merger_counters.hpp"

#include <gtest/gtest.h>

#include "metrics/exposition.hpp"

namespace ipsnare::metrics {
namespace {

using namespace std::chrono_literals;

TEST(MergerCounters, InboxFiguresFollowTheRounds) {
  MergerCounters counters;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  counters.roundDone(RoundResult::Merged, 2s, 3, 100,
                     {{"traps/a", {0, false}}, {"traps/b", {999'000, true}}}, {{"traps/a", 4}}, at);
  counters.roundDone(RoundResult::Failed, 1s, 0, 0, {}, {}, at);
  counters.roundDone(RoundResult::NothingNew, 1s, 0, 100,
                     {{"traps/a", {0, false}}, {"traps/b", {999'000, true}}}, {{"traps/a", 2}}, at);
  MergerSnapshot s = counters.snapshot(at + 500s);
  ASSERT_EQ(s.inboxes.size(), 2u);
  EXPECT_EQ(s.inboxes[0].name, "traps/a");
  EXPECT_EQ(s.inboxes[0].recordsMerged, 6u);
  EXPECT_EQ(s.inboxes[0].oldestUnmergedAgeSeconds, 0);
  EXPECT_EQ(s.inboxes[1].oldestUnmergedAgeSeconds, 1500) << "the age grows with the scrape's time";
  EXPECT_TRUE(s.inboxes[1].unreadable);
  EXPECT_EQ(s.rounds[static_cast<std::size_t>(RoundResult::Failed)], 1u);
  EXPECT_EQ(s.addressesAdded, 3u);
  EXPECT_EQ(s.lastMergeSeconds, 1'000'000);

  // An inbox the listing no longer shows (deleted) goes; a trap's clock
  // ahead of the merger's shows no negative age.
  counters.roundDone(RoundResult::NothingNew, 1s, 0, 100, {{"traps/b", {2'000'000, false}}}, {},
                     at);
  s = counters.snapshot(at);
  ASSERT_EQ(s.inboxes.size(), 1u);
  EXPECT_EQ(s.inboxes[0].oldestUnmergedAgeSeconds, 0);
  const std::string text = mergerExposition(s, std::nullopt);
  EXPECT_NE(text.find("ipsnare_inbox_unreadable{inbox=\"traps/b\"} 0\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ipsnare_merge_rounds_total{outcome=\"failed\"} 1\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace ipsnare::metrics

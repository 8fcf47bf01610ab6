// The pause between looks under contention: one step of the rule per row,
// then whole runs of looks from a fresh start.
#include "repo/cycle_interval.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ipsnare::repo {
namespace {

using std::chrono::milliseconds;

constexpr LookResult kIdle{false, 0, false};
constexpr LookResult kClean{true, 0, false};
constexpr LookResult kRefusedOnce{true, 1, false};
constexpr LookResult kRefusedOften{true, 7, false};
constexpr LookResult kDeferred{true, 30, true};

TEST(CycleInterval, OneStepOfTheRule) {
  const IntervalPolicy minute{milliseconds(60'000), 4};
  struct Case {
    const char* what;
    IntervalPolicy policy;
    milliseconds before;
    LookResult look;
    milliseconds after;
  } cases[] = {
      {"refused once doubles", minute, milliseconds(60'000), kRefusedOnce, milliseconds(120'000)},
      {"refused often doubles once", minute, milliseconds(60'000), kRefusedOften,
       milliseconds(120'000)},
      {"deferred doubles", minute, milliseconds(120'000), kDeferred, milliseconds(240'000)},
      {"refused at the cap stays there", minute, milliseconds(240'000), kRefusedOnce,
       milliseconds(240'000)},
      {"refused near the cap stops at it", minute, milliseconds(180'000), kRefusedOnce,
       milliseconds(240'000)},
      {"clean halves", minute, milliseconds(240'000), kClean, milliseconds(120'000)},
      {"clean at the base stays there", minute, milliseconds(60'000), kClean, milliseconds(60'000)},
      {"clean near the base stops at it", minute, milliseconds(90'000), kClean,
       milliseconds(60'000)},
      {"a look without a cycle counts as clean", minute, milliseconds(240'000), kIdle,
       milliseconds(120'000)},
      {"refusals without a cycle are no cycle",
       minute,
       milliseconds(60'000),
       {false, 3, true},
       milliseconds(60'000)},
      {"factor 1 keeps the pause fixed",
       {milliseconds(60'000), 1},
       milliseconds(60'000),
       kDeferred,
       milliseconds(60'000)},
      {"factor 0 is taken as 1",
       {milliseconds(60'000), 0},
       milliseconds(60'000),
       kRefusedOnce,
       milliseconds(60'000)},
      {"a shortened base scales the cap",
       {milliseconds(150), 4},
       milliseconds(300),
       kRefusedOnce,
       milliseconds(600)},
      {"a pause above the cap is brought back", minute, milliseconds(3'600'000), kRefusedOnce,
       milliseconds(240'000)},
      {"a pause below the base is brought up", minute, milliseconds(1), kClean,
       milliseconds(60'000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextPause(c.policy, c.before, c.look).count(), c.after.count()) << c.what;
}

TEST(CycleInterval, RunsOfLooksFromAFreshStart) {
  const IntervalPolicy minute{milliseconds(60'000), 4};
  struct Case {
    const char* what;
    std::vector<LookResult> looks;
    std::vector<long long> pausesSeconds;
  } cases[] = {
      {"contention climbs to the cap and stays",
       {kRefusedOnce, kRefusedOnce, kRefusedOnce, kDeferred},
       {120, 240, 240, 240}},
      {"clean looks come back to one minute",
       {kDeferred, kDeferred, kClean, kClean, kClean},
       {120, 240, 120, 60, 60}},
      {"one refusal among clean looks costs one longer pause",
       {kClean, kRefusedOnce, kClean, kIdle},
       {60, 120, 60, 60}},
  };
  for (const auto& c : cases) {
    // A new process: its first pause follows its first look, from the base.
    CycleInterval interval(minute);
    std::vector<long long> pauses;
    for (const auto& look : c.looks)
      pauses.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(interval.after(look)).count());
    EXPECT_EQ(pauses, c.pausesSeconds) << c.what;
  }
}

}  // namespace
}  // namespace ipsnare::repo

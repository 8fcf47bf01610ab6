// The pause between looks: runs of looks from a fresh start, one row per
// way the rule could go wrong (a lone trap held back by one refusal, a busy
// one not stretched, a stretched pause that does not come back).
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
// Counts of refusals without a cycle cannot come from a look; they count as
// nothing.
constexpr LookResult kRefusalsWithoutCycle{false, 3, true};

TEST(CycleInterval, RunsOfLooksFromAFreshStart) {
  const IntervalPolicy minute{milliseconds(60'000), 4};
  struct Case {
    const char* what;
    IntervalPolicy policy;
    std::vector<LookResult> looks;
    std::vector<long long> pausesMs;
  } cases[] = {
      {"a lone trap looks every minute", minute, {kIdle, kClean, kIdle}, {60'000, 60'000, 60'000}},
      {"one refused push (a human's commit) delays nothing",
       minute,
       {kClean, kRefusedOnce, kClean, kRefusedOften, kIdle},
       {60'000, 60'000, 60'000, 60'000, 60'000}},
      {"refusals every other look never stretch it",
       minute,
       {kRefusedOnce, kClean, kRefusedOnce, kIdle, kDeferred, kClean},
       {60'000, 60'000, 60'000, 60'000, 60'000, 60'000}},
      {"sustained contention doubles from the second look up to the cap",
       minute,
       {kRefusedOnce, kRefusedOften, kRefusedOnce, kDeferred, kRefusedOnce},
       {60'000, 120'000, 240'000, 240'000, 240'000}},
      {"deferred looks are contended", minute, {kDeferred, kDeferred}, {60'000, 120'000}},
      {"one clean look brings the minute back at once",
       minute,
       {kRefusedOnce, kRefusedOnce, kRefusedOnce, kClean, kRefusedOnce, kRefusedOnce},
       {60'000, 120'000, 240'000, 60'000, 60'000, 120'000}},
      {"a look without a cycle is clean",
       minute,
       {kRefusedOnce, kRefusedOnce, kIdle, kRefusedOnce},
       {60'000, 120'000, 60'000, 60'000}},
      {"refusals without a cycle are no contention",
       minute,
       {kRefusalsWithoutCycle, kRefusalsWithoutCycle, kRefusalsWithoutCycle},
       {60'000, 60'000, 60'000}},
      {"factor 1 keeps the pause fixed",
       {milliseconds(60'000), 1},
       {kDeferred, kDeferred, kDeferred},
       {60'000, 60'000, 60'000}},
      {"factor 0 is taken as 1",
       {milliseconds(60'000), 0},
       {kRefusedOnce, kRefusedOnce, kRefusedOnce},
       {60'000, 60'000, 60'000}},
      {"a cap that is no power of two is kept",
       {milliseconds(60'000), 3},
       {kRefusedOnce, kRefusedOnce, kRefusedOnce, kRefusedOnce},
       {60'000, 120'000, 180'000, 180'000}},
      {"a shortened base scales the steps and the cap",
       {milliseconds(150), 4},
       {kRefusedOnce, kRefusedOnce, kRefusedOnce, kRefusedOnce},
       {150, 300, 600, 600}},
  };
  for (const auto& c : cases) {
    // A new process: its first pause follows its first look.
    CycleInterval interval(c.policy);
    std::vector<long long> pauses;
    for (const auto& look : c.looks) pauses.push_back(interval.after(look).count());
    EXPECT_EQ(pauses, c.pausesMs) << c.what;
  }
}

}  // namespace
}  // namespace ipsnare::repo

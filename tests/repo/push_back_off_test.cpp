// The push retries' back-off on a clock moved by hand: the ceiling doubles
// to its cap, each wait is jittered below it, and the retries stop exactly
// when the next attempt could not start before their part of the budget
// ends.
#include "repo/push_back_off.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "fixtures/fake_time.hpp"

namespace ipsnare::repo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Seeds as a random device gives them: the generator's first draws from
// small seeds all fall at the bottom of the range.
constexpr std::uint32_t kSeedSpread = 0x9E3779B9u;

TEST(PushBackOff, CeilingDoublesToItsCapAndEachWaitIsJitteredBelowIt) {
  const PushPolicy policy{1h, 250ms, 2000ms};
  const milliseconds ceilings[] = {250ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms};
  const budget::CycleBudget ample = budget::CycleBudget::unbounded();
  std::set<long long> firstWaits;
  for (std::uint32_t i = 1; i <= 40; ++i) {
    const std::uint32_t seed = i * kSeedSpread;
    PushBackOff backOff(policy, seed);
    for (const milliseconds ceiling : ceilings) {
      const auto wait = backOff.next(ample);
      ASSERT_TRUE(wait.has_value());
      EXPECT_GE(*wait, ceiling / 2) << "seed " << seed;
      EXPECT_LE(*wait, ceiling) << "seed " << seed;
      if (ceiling == ceilings[0]) firstWaits.insert(wait->count());
    }
  }
  // Traps that collided must not all wait the same.
  EXPECT_GT(firstWaits.size(), 10u);
}

// A trap keeps trying while each wait ends before the retries' end; it stops
// at the first wait that would not, which is never more than a ceiling away.
TEST(PushBackOff, RetriesStopWhenTheNextWaitWouldNotEndInTime) {
  const PushPolicy policy{3000ms, 250ms, 1000ms};
  constexpr milliseconds kAttempt = 120ms;  // a fetch, a rebuild and a push
  for (std::uint32_t i = 1; i <= 40; ++i) {
    const std::uint32_t seed = i * kSeedSpread;
    fixtures::FakeTime time;
    budget::CycleBudget cycle = budget::CycleBudget::startingNow(1h, nullptr, 0ms, time);
    budget::CycleBudget retries = cycle.narrowed(cycle.deadlineWithin(policy.budget));
    PushBackOff backOff(policy, seed);
    milliseconds ceiling = policy.firstBackOff;
    int attempts = 0;
    for (;;) {
      const auto wait = backOff.next(retries);
      if (!wait) break;
      EXPECT_LT(time.now() + *wait, retries.deadline()) << "seed " << seed;
      retries.wait(*wait);
      time.advance(kAttempt);
      ++attempts;
      ceiling = std::min(ceiling * 2, policy.maxBackOff);
    }
    EXPECT_LE(retries.deadline() - time.now(), ceiling) << "seed " << seed << ": stopped early";
    // 3 s of retries at waits of 125 ms to 1 s and 120 ms attempts.
    EXPECT_GE(attempts, 3) << "seed " << seed;
    EXPECT_LE(attempts, 12) << "seed " << seed;
  }
}

}  // namespace
}  // namespace ipsnare::repo

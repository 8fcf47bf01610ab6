// The cycle budget: alive only within the deadline, limits never past it,
// failures remembered for the cycle.
#include "budget/cycle_budget.hpp"

#include <gtest/gtest.h>

namespace ipsnare::budget {
namespace {

using namespace std::chrono_literals;

struct CountingSink : AliveSink {
  int calls = 0;
  void alive() override { ++calls; }
};

TEST(CycleBudget, AliveReachesTheSinkOnlyWithinTheDeadline) {
  CountingSink sink;
  CycleBudget within = CycleBudget::startingNow(1h, &sink, 1s);
  within.alive();
  within.alive();
  EXPECT_EQ(sink.calls, 2);

  CycleBudget past(Clock::now() - 1ms, &sink, 1s);
  past.alive();
  EXPECT_EQ(sink.calls, 2);
  EXPECT_TRUE(past.expired());
  EXPECT_EQ(past.remaining(), 0ms);
}

TEST(CycleBudget, DeadlineWithinTakesTheEarlierOfTheTwo) {
  const CycleBudget shortBudget = CycleBudget::startingNow(1s, nullptr, 0ms);
  EXPECT_EQ(shortBudget.deadlineWithin(1h), shortBudget.deadline());
  const CycleBudget longBudget = CycleBudget::startingNow(1h, nullptr, 0ms);
  EXPECT_LT(longBudget.deadlineWithin(1s), longBudget.deadline());

  CycleBudget unbounded = CycleBudget::unbounded();
  EXPECT_FALSE(unbounded.expired());
  EXPECT_EQ(unbounded.deadlineWithin(std::chrono::milliseconds::max()), unbounded.deadline());
  EXPECT_LT(unbounded.deadlineWithin(1s), unbounded.deadline());
  unbounded.alive();  // nobody listens: no crash
}

TEST(CycleBudget, NarrowedForAStepThenWholeAgain) {
  CountingSink sink;
  CycleBudget budget = CycleBudget::startingNow(1h, &sink, 1s);
  const auto whole = budget.deadline();
  {
    const auto narrowed = budget.narrowTo(Clock::now() - 1ms);
    EXPECT_TRUE(budget.expired());
    budget.alive();
    EXPECT_EQ(sink.calls, 0);
    // A later end than the budget's own changes nothing.
    const auto wider = budget.narrowTo(whole + 1h);
    EXPECT_TRUE(budget.expired());
  }
  EXPECT_EQ(budget.deadline(), whole);
  budget.alive();
  EXPECT_EQ(sink.calls, 1);
}

TEST(CycleBudget, RemembersWhatFailed) {
  CycleBudget budget = CycleBudget::unbounded();
  EXPECT_FALSE(budget.hasFailed("download:GeoLite2-City"));
  budget.markFailed("download:GeoLite2-City");
  EXPECT_TRUE(budget.hasFailed("download:GeoLite2-City"));
  EXPECT_FALSE(budget.hasFailed("download:GeoLite2-ASN"));
}

}  // namespace
}  // namespace ipsnare::budget

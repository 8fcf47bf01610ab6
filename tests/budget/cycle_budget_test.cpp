// The cycle budget on a clock moved by hand: when "alive" is said, how long
// each wait may last, the pause, the parts of a budget and the failures it
// remembers.
#include "budget/cycle_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/fake_time.hpp"

namespace ipsnare::budget {
namespace {

using namespace std::chrono_literals;
using fixtures::AliveLog;
using fixtures::FakeTime;
using std::chrono::milliseconds;

class Budget : public ::testing::Test {
 protected:
  // Milliseconds from the start of the test, for the times "alive" was said.
  std::vector<long long> aliveTimes() const {
    std::vector<long long> out;
    for (const auto at : sink_.at)
      out.push_back(std::chrono::duration_cast<milliseconds>(at - start_).count());
    return out;
  }

  FakeTime time_;
  const Clock::time_point start_ = time_.now();
  AliveLog sink_{time_};
};

// alive() passes on at most once per half period and never after the
// deadline, however often it is called.
TEST_F(Budget, AliveIsSaidTwicePerPeriodAndOnlyBeforeTheDeadline) {
  CycleBudget budget = CycleBudget::startingNow(1000ms, &sink_, 600ms, time_);
  for (const auto step : {0ms, 100ms, 199ms, 1ms, 10ms, 300ms, 299ms, 1ms, 90ms, 500ms}) {
    time_.advance(step);
    budget.alive();
  }
  // At 0, at 300 (the first call half a period later), at 610 (a call that
  // came late moves the schedule) and at 910; nothing at 1000 or later.
  EXPECT_EQ(aliveTimes(), (std::vector<long long>{0, 300, 610, 910}));
  EXPECT_TRUE(budget.expired());
}

TEST_F(Budget, NobodyAskingMeansNothingIsSaid) {
  CycleBudget withoutPeriod = CycleBudget::startingNow(1h, &sink_, 0ms, time_);
  withoutPeriod.alive();
  EXPECT_TRUE(sink_.at.empty());
  CycleBudget withoutSink = CycleBudget::startingNow(1h, nullptr, 1s, time_);
  withoutSink.alive();  // nobody listens: no crash
  EXPECT_EQ(withoutSink.waitBound(10s), 10s) << "no alive is due when nobody listens";
}

// The smallest of the limit, the time to the next alive (half a period after
// the last) and the time to the deadline, rounded up to whole milliseconds.
TEST_F(Budget, WaitBoundIsTheSmallestOfLimitNextAliveAndDeadline) {
  struct Case {
    const char* name;
    Clock::duration length;      // of the budget
    Clock::duration sinceAlive;  // since alive() was said, at the start
    milliseconds limit;
    milliseconds expected;
  };
  const Case cases[] = {
      {"the limit", 10s, 0ms, 50ms, 50ms},
      {"the next alive", 10s, 0ms, 5s, 1000ms},
      {"the next alive, partly over", 10s, 400ms, 5s, 600ms},
      {"the deadline", 500ms, 0ms, 5s, 500ms},
      {"a deadline less than a millisecond away", 500ms + 300us, 500ms, 5s, 1ms},
      {"an alive overdue", 10s, 1500ms, 5s, 0ms},
      {"a deadline passed", 1s, 1s, 5s, 0ms},
      {"a negative limit", 10s, 0ms, -5ms, 0ms},
  };
  for (const Case& c : cases) {
    FakeTime time;
    AliveLog sink(time);
    CycleBudget budget(time.now() + c.length, &sink, 2000ms, time);
    budget.alive();
    time.advance(c.sinceAlive);
    EXPECT_EQ(budget.waitBound(c.limit), c.expected) << c.name;
  }
  EXPECT_EQ(CycleBudget::unbounded().waitBound(), milliseconds::max());
  EXPECT_EQ(CycleBudget::unbounded().pollTimeout(), 3'600'000) << "an hour at most";
}

TEST_F(Budget, DeadlineWithinTakesTheEarlierOfTheTwo) {
  const CycleBudget shortBudget = CycleBudget::startingNow(1s, nullptr, 0ms, time_);
  EXPECT_EQ(shortBudget.deadlineWithin(1h), shortBudget.deadline());
  EXPECT_EQ(shortBudget.deadlineWithin(200ms), start_ + 200ms);
  const CycleBudget unbounded = CycleBudget::unbounded();
  EXPECT_FALSE(unbounded.expired());
  EXPECT_EQ(unbounded.deadlineWithin(milliseconds::max()), unbounded.deadline());
  EXPECT_LT(unbounded.deadlineWithin(1s), unbounded.deadline());
}

// A wait wakes for each alive that falls due, and ends with the pause asked,
// the deadline, or a stop, whichever comes first.
TEST_F(Budget, WaitSaysAliveOnScheduleAndEndsWithThePauseOrTheDeadline) {
  struct Case {
    const char* name;
    milliseconds length;  // of the budget
    milliseconds pause;
    std::vector<long long> waits;
    std::vector<long long> alive;
  };
  const Case cases[] = {
      {"the pause ends it", 2000ms, 1000ms, {300, 300, 300, 100}, {0, 300, 600, 900}},
      {"the deadline ends it", 700ms, 10s, {300, 300, 100}, {0, 300, 600}},
      {"no pause", 2000ms, 0ms, {}, {0}},
  };
  for (const Case& c : cases) {
    FakeTime time;
    AliveLog sink(time);
    const auto start = time.now();
    CycleBudget budget = CycleBudget::startingNow(c.length, &sink, 600ms, time);
    budget.wait(c.pause);
    std::vector<long long> waits, alive;
    for (const auto w : time.waits())
      waits.push_back(std::chrono::duration_cast<milliseconds>(w).count());
    for (const auto at : sink.at)
      alive.push_back(std::chrono::duration_cast<milliseconds>(at - start).count());
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(alive, c.alive) << c.name;
    EXPECT_EQ(time.now() - start, std::min(c.pause, c.length)) << c.name;
  }
}

TEST_F(Budget, WaitEndsAtOnceWhenStopped) {
  CycleBudget budget = CycleBudget::startingNow(1h, &sink_, 600ms, time_);
  std::stop_source stop;
  stop.request_stop();
  budget.wait(10s, stop.get_token());
  EXPECT_EQ(time_.now(), start_);
  EXPECT_TRUE(time_.waits().empty());
}

// A part ends early, but speaks through the whole: one schedule of alive,
// one memory of failures; the whole keeps its own end.
TEST_F(Budget, APartEndsEarlierAndSharesAliveAndFailures) {
  CycleBudget whole = CycleBudget::startingNow(10s, &sink_, 2000ms, time_);
  whole.alive();
  {
    CycleBudget part = whole.narrowed(start_ + 2500ms);
    EXPECT_EQ(part.deadline(), start_ + 2500ms);
    EXPECT_EQ(part.waitBound(), 1000ms) << "the whole's next alive";
    part.alive();  // not due yet: the whole said it at 0
    time_.advance(1000ms);
    part.alive();
    part.markFailed("download:GeoLite2-City");
    time_.advance(1500ms);
    EXPECT_TRUE(part.expired());
    part.alive();  // past the part's end
    EXPECT_EQ(part.waitBound(), 0ms);
    // A later end than the whole's changes nothing.
    EXPECT_EQ(whole.narrowed(start_ + 1h).deadline(), whole.deadline());
  }
  EXPECT_EQ(aliveTimes(), (std::vector<long long>{0, 1000}));
  EXPECT_TRUE(whole.hasFailed("download:GeoLite2-City"));
  EXPECT_FALSE(whole.expired());
  whole.alive();
  EXPECT_EQ(aliveTimes(), (std::vector<long long>{0, 1000, 2500}));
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

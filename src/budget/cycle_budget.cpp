// A cycle's deadline, its wait bounds and its one "alive" voice.
#include "budget/cycle_budget.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace ipsnare::budget {
namespace {

using std::chrono::milliseconds;

class SteadyTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  // Nothing ever notifies the local condition variable and the predicate stays false, so a
  // spurious wake-up goes back to waiting; only the time or a stop request ends the wait.
  void waitUntil(Clock::time_point until, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    wakeUp.wait_until(lock, stop, until, [] { return false; });
  }
};

// Whole milliseconds from `now` to `until`, rounded up; zero when it has
// passed.
milliseconds until(Clock::time_point now, Clock::time_point end) {
  if (end <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(end - now);
}

// An hour is 3,600,000 ms, which fits an int; the default limit, milliseconds::max(), would not.
constexpr milliseconds kLongestPoll = std::chrono::hours(1);

}  // namespace

const TimeSource& steadyTime() {
  static const SteadyTime time;
  return time;
}

CycleBudget::CycleBudget(Clock::time_point deadline, AliveSink* sink, milliseconds alivePeriod,
                         const TimeSource& time)
    : deadline_(deadline), time_(&time), sink_(sink), alivePeriod_(alivePeriod) {}

// Points at the root, not at `whole`, because root() follows a single step: a part of a part still
// reaches the budget that holds the sink and the failures. The deadline is taken from `whole`
// itself, so nested parts can only get shorter.
CycleBudget::CycleBudget(Clock::time_point deadline, CycleBudget& whole)
    : deadline_(std::min(deadline, whole.deadline_)), time_(whole.time_), whole_(&whole.root()) {}

CycleBudget CycleBudget::startingNow(milliseconds length, AliveSink* sink, milliseconds alivePeriod,
                                     const TimeSource& time) {
  // Starts without a deadline so that the minimum in deadlineWithin() comes out as now + length.
  CycleBudget budget(Clock::time_point::max(), sink, alivePeriod, time);
  budget.deadline_ = budget.deadlineWithin(length);
  return budget;
}

CycleBudget CycleBudget::unbounded() {
  return CycleBudget(Clock::time_point::max(), nullptr, milliseconds(0));
}

CycleBudget CycleBudget::narrowed(Clock::time_point end) { return CycleBudget(end, *this); }

Clock::time_point CycleBudget::deadlineWithin(milliseconds limit) const {
  const auto now = this->now();
  // Saturate instead of overflowing the clock for very long limits.
  if (limit >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now))
    return deadline_;
  return std::min(deadline_, now + limit);
}

milliseconds CycleBudget::waitBound(milliseconds limit) const {
  const auto now = this->now();
  milliseconds bound = std::max(limit, milliseconds(0));
  if (deadline_ != Clock::time_point::max()) bound = std::min(bound, until(now, deadline_));
  const CycleBudget& whole = root();
  if (whole.sink_ != nullptr && whole.alivePeriod_.count() > 0) {
    // Before the first "alive" the bound is zero, so the caller gets to alive() at once. Later,
    // with a period of 10 s and the last "alive" 3 s ago, 5 - 3 = 2 s remain.
    const milliseconds due =
        whole.saidAlive_ ? until(now, whole.lastAlive_ + whole.aliveSpacing()) : milliseconds(0);
    bound = std::min(bound, due);
  }
  return bound;
}

int CycleBudget::pollTimeout(milliseconds limit) const {
  return static_cast<int>(std::min(waitBound(limit), kLongestPoll).count());
}

void CycleBudget::alive() {
  // Tests this budget's own deadline, not the root's: an expired part falls silent while the whole
  // may still speak.
  if (expired()) return;
  CycleBudget& whole = root();
  if (whole.sink_ == nullptr || whole.alivePeriod_.count() <= 0) return;
  const auto now = this->now();
  if (whole.saidAlive_ && now < whole.lastAlive_ + whole.aliveSpacing()) return;
  whole.saidAlive_ = true;
  whole.lastAlive_ = now;
  whole.sink_->alive();
}

// With a 10 s period and nothing said yet, a 12 s wait speaks at 0, 5 and 10 s and returns at 12
// s. A zero length still says alive if it is due.
void CycleBudget::wait(milliseconds length, std::stop_token stop) {
  const auto end = deadlineWithin(length);
  for (;;) {
    alive();
    const auto now = this->now();
    if (now >= end || stop.stop_requested()) return;
    time_->waitUntil(now + waitBound(until(now, end)), stop);
  }
}

// Kept in the root, so a failure marked in one part is seen by the steps that follow it.
void CycleBudget::markFailed(std::string what) { root().failed_.insert(std::move(what)); }

bool CycleBudget::hasFailed(std::string_view what) const { return root().failed_.contains(what); }

}  // namespace ipsnare::budget

// One update cycle's time: its deadline, what already failed in it, and the
// only voice that tells the service manager the task is alive. Every outside
// call of a cycle (git, downloads, database provisioning, the reverse-DNS
// batch, the pause) takes the cycle's budget instead of reading clocks and
// limits of its own: it asks waitBound() how long its next wait may last,
// and calls alive() after each wait; the budget decides when "alive" is due.
#pragma once

#include <algorithm>
#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace ipsnare::budget {

using Clock = std::chrono::steady_clock;

// Where a budget reads the time and waits. The product runs on the steady
// clock; a test moves a clock of its own by hand, so the schedule of "alive"
// and of the waits can be checked to the millisecond.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  // Returns at `until`, or earlier once `stop` is requested.
  virtual void waitUntil(Clock::time_point until, std::stop_token stop) const = 0;
};

// The steady clock and a real wait.
const TimeSource& steadyTime();

// Whoever hears "alive": the service manager's watchdog.
class AliveSink {
 public:
  virtual ~AliveSink() = default;
  virtual void alive() = 0;
};

class CycleBudget {
 public:
  // Ends at `deadline`. `alivePeriod` is the longest the sink may go
  // without hearing "alive" (none: nobody listens); zero means nobody asks,
  // and alive() says nothing. The budget passes it on once half a period
  // has gone by since the last time, and only before the deadline: so the
  // sink hears it about twice per period, never a whole period apart while
  // the waits keep to waitBound().
  CycleBudget(Clock::time_point deadline, AliveSink* sink, std::chrono::milliseconds alivePeriod,
              const TimeSource& time = steadyTime());

  // A budget of `length` from now.
  static CycleBudget startingNow(std::chrono::milliseconds length, AliveSink* sink,
                                 std::chrono::milliseconds alivePeriod,
                                 const TimeSource& time = steadyTime());
  // No deadline and nobody listening: tools and tests of a single call.
  static CycleBudget unbounded();

  // A part of this budget, for a step that must leave time to the steps
  // after it: it ends at `end` or at this budget's end, whichever comes
  // first, and says alive and remembers failures through this budget, which
  // must outlive it.
  CycleBudget narrowed(Clock::time_point end);

  CycleBudget(CycleBudget&&) = default;
  CycleBudget& operator=(CycleBudget&&) = default;
  CycleBudget(const CycleBudget&) = delete;
  CycleBudget& operator=(const CycleBudget&) = delete;

  Clock::time_point now() const { return time_->now(); }
  Clock::time_point deadline() const { return deadline_; }
  bool expired() const { return now() >= deadline_; }
  // The earlier of the deadline and now + limit: for a call that has a
  // limit of its own as well.
  Clock::time_point deadlineWithin(std::chrono::milliseconds limit) const;
  // Whether a wait of `length` from now ends before the deadline.
  bool endsBefore(std::chrono::milliseconds length) const {
    return length < std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now());
  }

  // How long the next wait may last: the smallest of `limit`, the time until
  // "alive" is next due, and the time left before the deadline; rounded up
  // to whole milliseconds, so that a wait ends at or after what bounds it
  // and never spins; zero once the deadline has passed.
  std::chrono::milliseconds waitBound(
      std::chrono::milliseconds limit = std::chrono::milliseconds::max()) const;
  // The same for poll(2) and its kin: at most an hour, so it fits an int.
  int pollTimeout(std::chrono::milliseconds limit = std::chrono::milliseconds::max()) const;

  // The longest the sink may go without "alive"; zero when nobody asks.
  std::chrono::milliseconds alivePeriod() const { return root().alivePeriod_; }

  // Says "alive" to the sink when it is due and the budget lasts: a wait that
  // keeps moving bytes past the deadline is not alive. Call it after every
  // wait; calls in between cost a clock reading.
  void alive();

  // Waits `length`, or less once `stop` is requested or the deadline comes,
  // saying alive whenever it is due.
  void wait(std::chrono::milliseconds length, std::stop_token stop = {});

  // What already failed in this cycle (e.g. "download:GeoLite2-City"): a
  // later call that would repeat it fails at once instead.
  void markFailed(std::string what);
  bool hasFailed(std::string_view what) const;

 private:
  CycleBudget(Clock::time_point deadline, CycleBudget& whole);
  CycleBudget& root() { return whole_ != nullptr ? *whole_ : *this; }
  const CycleBudget& root() const { return whole_ != nullptr ? *whole_ : *this; }
  // How long after one "alive" the next is due; never zero, so that no wait
  // bounded by it spins.
  std::chrono::milliseconds aliveSpacing() const {
    return std::max(alivePeriod_ / 2, std::chrono::milliseconds(1));
  }

  Clock::time_point deadline_;
  const TimeSource* time_;
  CycleBudget* whole_ = nullptr;  // the budget this one is a part of; it keeps what follows
  AliveSink* sink_ = nullptr;
  std::chrono::milliseconds alivePeriod_{0};
  bool saidAlive_ = false;
  Clock::time_point lastAlive_{};
  std::set<std::string, std::less<>> failed_;
};

}  // namespace ipsnare::budget

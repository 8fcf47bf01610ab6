// One update cycle's time: its deadline, what already failed in it, and the
// only voice that tells the service manager the task is alive. Every outside
// call of a cycle (git, downloads, database provisioning, the reverse-DNS
// batch, the pause) takes the cycle's budget instead of reading clocks and
// limits of its own, and calls alive() from inside each of its waits.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

namespace ipsnare::budget {

using Clock = std::chrono::steady_clock;

// Whoever hears "alive": the service manager's watchdog.
class AliveSink {
 public:
  virtual ~AliveSink() = default;
  virtual void alive() = 0;
};

class CycleBudget {
 public:
  // Ends at `deadline`. alive() reaches the sink (none: nobody listens)
  // only before it; `alivePeriod` is how often a wait must say it (zero:
  // never asked).
  CycleBudget(Clock::time_point deadline, AliveSink* sink, std::chrono::milliseconds alivePeriod);

  // A budget of `length` from now.
  static CycleBudget startingNow(std::chrono::milliseconds length, AliveSink* sink,
                                 std::chrono::milliseconds alivePeriod);
  // No deadline and nobody listening: tools and tests of a single call.
  static CycleBudget unbounded();

  Clock::time_point deadline() const { return deadline_; }
  bool expired() const { return Clock::now() >= deadline_; }
  // Zero once the deadline has passed.
  std::chrono::milliseconds remaining() const;
  // The earlier of the deadline and now + limit: for a call that has a
  // limit of its own as well.
  Clock::time_point deadlineWithin(std::chrono::milliseconds limit) const;

  // Until the returned guard ends, the budget ends at `earlier` when that
  // comes first: for a step that must leave time to the steps after it.
  class Narrowed {
   public:
    Narrowed(const Narrowed&) = delete;
    Narrowed& operator=(const Narrowed&) = delete;
    ~Narrowed() { budget_.deadline_ = saved_; }

   private:
    friend class CycleBudget;
    Narrowed(CycleBudget& budget, Clock::time_point saved) : budget_(budget), saved_(saved) {}
    CycleBudget& budget_;
    Clock::time_point saved_;
  };
  [[nodiscard]] Narrowed narrowTo(Clock::time_point earlier);

  // The longest a wait may go without calling alive(); zero when nobody
  // asks. Waits wake at least this often.
  std::chrono::milliseconds alivePeriod() const { return alivePeriod_; }

  // Says "alive" to the sink while the budget lasts, and nothing after it:
  // a wait that keeps moving bytes past the deadline is not alive.
  void alive();

  // What already failed in this cycle (e.g. "download:GeoLite2-City"): a
  // later call that would repeat it fails at once instead.
  void markFailed(std::string what);
  bool hasFailed(std::string_view what) const;

 private:
  Clock::time_point deadline_;
  AliveSink* sink_;
  std::chrono::milliseconds alivePeriod_;
  std::set<std::string, std::less<>> failed_;
};

}  // namespace ipsnare::budget

// Readiness, status and watchdog for the service manager, through the
// systemd notify protocol. Without a notify socket every call is a no-op.
//
// "Alive" reaches it only through a cycle's budget (see budget::CycleBudget),
// so only while the clone, a cycle or a pause is within its time. Before
// READY=1 each "alive" extends the start time-out (EXTEND_TIMEOUT_USEC) by
// kStartExtension plus three alive periods: the first clone may take longer
// than the unit's start time-out, and the start then lasts as long as the
// clone's own budget and no longer. After READY=1 each "alive" is a
// WATCHDOG=1, when the unit has a watchdog (WATCHDOG_USEC).
//
// Messages go without waiting (see NotifyChannel): one that cannot go at
// once is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "app/notify_channel.hpp"
#include "metrics/counters.hpp"
#include "repo/cycle_outcome.hpp"
#include "repo/task_events.hpp"
#include "trap/queue.hpp"

namespace ipsnare::app {

class ServiceNotifier : public repo::TaskEvents {
 public:
  // `socket` and `watchdog` as the settings hold them (NOTIFY_SOCKET, and
  // the watchdog interval meant for this process; zero: none). The status
  // counts what `counters` counted, the queue what waits.
  ServiceNotifier(std::string_view socket, std::chrono::microseconds watchdog,
                  const metrics::Counters& counters, trap::PendingQueue& queue);

  // Every listener listens. READY=1 goes out once this and the first clone
  // have both happened.
  void listening();

  void cloned() override;
  void alive() override;
  // The status after a cycle; the counters must have counted the cycle
  // already.
  void cycleDone(const repo::CycleOutcome& outcome) override;
  // A quarter of the watchdog interval, so that the budget, which says
  // alive every half period, says it about eight times per interval. Before
  // READY=1 at most kStartAlivePeriod, for the start time-out's extensions.
  std::chrono::milliseconds alivePeriod() const override;

  static constexpr std::chrono::milliseconds kStartAlivePeriod{10'000};
  static constexpr std::chrono::milliseconds kStartExtension{30'000};

  // The STATUS= text after a cycle, e.g. "Trapped 1,234 connections since
  // start, 567 addresses added; 12 queued; last update 12:03:04, 3 added;
  // list 104,211 entries".
  static std::string statusText(std::uint64_t trapped, std::uint64_t addedSinceStart,
                                std::size_t queued, const std::string& lastUpdate,
                                std::size_t added, std::size_t listEntries);

 private:
  void readyWhenBoth();

  NotifyChannel channel_;
  const metrics::Counters& counters_;
  trap::PendingQueue& queue_;
  std::chrono::milliseconds watchdogPeriod_{0};  // zero: no watchdog
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  bool listening_ = false;  // guarded by mutex_
  bool cloned_ = false;     // guarded by mutex_
  bool readySent_ = false;  // guarded by mutex_
};

}  // namespace ipsnare::app

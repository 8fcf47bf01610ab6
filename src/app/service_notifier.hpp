// Readiness, status and watchdog for the service manager, through the
// systemd notify protocol. Without NOTIFY_SOCKET every call is a no-op.
//
// "Alive" reaches it only through a cycle's budget (see budget::CycleBudget),
// so only while the clone, a cycle or a pause is within its time. Before
// READY=1 each "alive" extends the start time-out (EXTEND_TIMEOUT_USEC) by
// kStartExtension plus three alive periods: the first clone may take longer
// than the unit's start time-out, and the start then lasts as long as the
// clone's own budget and no longer. After READY=1 each "alive" is a
// WATCHDOG=1, when the unit has a watchdog (WATCHDOG_USEC).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "repo/cycle_outcome.hpp"
#include "repo/task_events.hpp"
#include "trap/queue.hpp"

namespace ipsnare::app {

class ServiceNotifier : public repo::TaskEvents {
 public:
  explicit ServiceNotifier(trap::PendingQueue& queue);

  // Every listener listens. READY=1 goes out once this and the first clone
  // have both happened.
  void listening();

  void cloned() override;
  void alive() override;
  void cycleDone(const repo::CycleOutcome& outcome) override;
  // A quarter of the watchdog interval, so that a wait that wakes this often
  // says alive about four times per interval. Before READY=1 at most
  // kStartAlivePeriod, for the start time-out's extensions.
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

  trap::PendingQueue& queue_;
  bool notifying_ = false;                       // NOTIFY_SOCKET is set
  std::chrono::milliseconds watchdogPeriod_{0};  // zero: no watchdog
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  bool listening_ = false;             // guarded by mutex_
  bool cloned_ = false;                // guarded by mutex_
  bool readySent_ = false;             // guarded by mutex_
  std::uint64_t addedSinceStart_ = 0;  // the update task's alone
};

}  // namespace ipsnare::app

// Readiness, status and watchdog for the service manager, through the
// systemd notify protocol. Without a notify socket every call is a no-op.
//
// "Alive" reaches it only through a cycle's budget (see budget::CycleBudget),
// so only while the clone, a cycle or a pause is within its time. READY=1
// goes once the listeners listen, before the clone; should "alive" come
// before it all the same, it extends the start time-out
// (EXTEND_TIMEOUT_USEC) by kStartExtension plus three alive periods. After
// READY=1 each "alive" is a WATCHDOG=1, when the unit has a watchdog
// (WATCHDOG_USEC).
//
// Messages go without waiting (see NotifyChannel): one that cannot go at
// once is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

  // Every listener listens and the journal is restored: READY=1. The trap
  // traps from now on, whether the remote answers or not.
  void listening();

  void cloned() override;
  void alive() override;
  // The status after a cycle; the counters must have counted the cycle
  // already. A failed cycle's status comes with remoteFailed.
  void cycleDone(const repo::CycleOutcome& outcome) override;
  void remoteFailed(const repo::RemoteOutage& outage) override;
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

  // The STATUS= text while the remote is away, e.g. "remote unavailable
  // since 04:21: <reason>; 37 addresses waiting; next try 04:29". The
  // reason is cut to kStatusReasonBytes, on one line.
  static std::string outageText(const repo::RemoteOutage& outage, std::size_t waiting);
  static constexpr std::size_t kStatusReasonBytes = 300;

 private:
  // Records that wait for the remote: queued, or taken and not landed.
  std::size_t waiting();

  NotifyChannel channel_;
  const metrics::Counters& counters_;
  trap::PendingQueue& queue_;
  std::chrono::milliseconds watchdogPeriod_{0};  // zero: no watchdog
  std::atomic<bool> ready_{false};
};

}  // namespace ipsnare::app

// Readiness, status and watchdog for the service manager, through the
// systemd notify protocol. Without NOTIFY_SOCKET every call is a no-op, and
// without WATCHDOG_USEC the task is never asked to say it is alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "repo/task_events.hpp"
#include "repo/update_cycle.hpp"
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
  std::chrono::milliseconds alivePeriod() const override { return alivePeriod_; }

  // The STATUS= text after a cycle, e.g. "Trapped 1,234 connections since
  // start, 567 addresses added; 12 queued; last update 12:03:04, 3 added;
  // list 104,211 entries".
  static std::string statusText(std::uint64_t trapped, std::uint64_t addedSinceStart,
                                std::size_t queued, const std::string& lastUpdate,
                                std::size_t added, std::size_t listEntries);

 private:
  void readyWhenBoth();

  trap::PendingQueue& queue_;
  std::chrono::milliseconds alivePeriod_{0};
  std::mutex mutex_;
  bool listening_ = false;  // guarded by mutex_
  bool cloned_ = false;     // guarded by mutex_
  bool readySent_ = false;  // guarded by mutex_
  std::uint64_t addedSinceStart_ = 0;  // the update task's alone
  std::atomic<std::chrono::steady_clock::rep> lastPing_{0};
};

}  // namespace ipsnare::app

// The thread that brings the journal's written records to the disk: woken
// by a write, it syncs the current segment, then rests for the interval, so
// a busy trap costs at most one sync an interval and no listener ever waits
// for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "trap/journal_segment.hpp"

namespace ipsnare::trap {

// fdatasync(2), or a stand-in that tests make fail.
using SyncData = int (*)(int fd);

class JournalSyncer {
 public:
  // `failed` hears the segment and errno of every sync that failed.
  using OnFailure = std::function<void(const JournalSegment&, int error)>;

  JournalSyncer(std::chrono::milliseconds interval, SyncData sync, OnFailure failed);
  // Stops the thread, then syncs the current segment one last time.
  ~JournalSyncer();
  JournalSyncer(const JournalSyncer&) = delete;
  JournalSyncer& operator=(const JournalSyncer&) = delete;

  // The segment that appends go to from now on.
  void setCurrent(std::shared_ptr<JournalSegment> segment);
  // A record was written to the current segment.
  void written();
  // Syncs `segment` now, on the caller's thread; false (and `failed` told)
  // when that failed.
  bool syncNow(const JournalSegment& segment);

 private:
  void loop(std::stop_token stop);

  const std::chrono::milliseconds interval_;
  const SyncData sync_;
  const OnFailure failed_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::shared_ptr<JournalSegment> current_;  // guarded by mutex_
  bool dirty_ = false;                       // guarded by mutex_
  std::jthread thread_;                      // last: starts once the rest is made
};

}  // namespace ipsnare::trap

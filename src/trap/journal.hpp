// The pending-queue journal: every record the queue accepts is also appended
// to a file in the working directory, so that what a running process had
// trapped but not yet pushed survives its end (a stop, a kill, the fatal
// path, a crash; a power cut within the sync interval). The journal knows
// records, never the repository.
//
// Layout: a series of segment files beside the configured path P,
// "P.<n>" with n a decimal sequence number. Records are appended to the
// current segment. A take of the queue closes the current segment and makes
// the next one current (a file made beforehand, so the switch is a pointer
// swap while the listeners wait); the segments up to the one it closed hold
// exactly the take's records and what was put back before it. When the
// take's records reached the remote, those segments are removed; when they
// are put back, they stay. Nothing is ever read, rewritten or synced while
// a listener waits. A single file "P" left by an earlier release is read
// first at restore, as the oldest segment.
//
// The lines are journal_line's; a line that does not read back, or a
// record the listener would never have queued, is skipped at restore, with
// one warning per restore; records of peers on this host or its link, which
// earlier releases queued, are dropped with a warning of their own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "trap/journal_line.hpp"
#include "trap/journal_segment.hpp"
#include "trap/journal_sync.hpp"
#include "trap/queue_addr.hpp"

namespace ipsnare::trap {

inline constexpr std::string_view kJournalFile = "queue.journal";

struct JournalOptions {
  std::string path{kJournalFile};
  // Written records reach the disk (fdatasync) at most this long after their
  // write; what a power cut can lose.
  std::chrono::milliseconds syncInterval{1000};
  // How a segment's records are brought to the disk: a seam for tests.
  SyncData syncData = ::fdatasync;
};

// Not thread-safe by itself: the queue calls append and closeSegment under
// its own journal lock, and restore, prepareNext and removeUpTo from the
// one thread that takes. The sync thread only ever syncs the current
// segment. A failed write or sync is warned about once per take.
class Journal {
 public:
  explicit Journal(JournalOptions options = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Start-up, before anything is appended: streams the records of the files
  // an earlier process left, oldest first, through `offer`, which answers
  // whether the queue kept the record; the kept ones are written to a new
  // segment, and once that is on disk the files read are removed. A file
  // that cannot be opened or read is left as it is, with a warning. Memory
  // stays constant whatever the files' size.
  void restore(const std::function<bool(QueueAddr&)>& offer);

  // Appends one record's line (journalLine) with one write. A failure is
  // warned about once per take and leaves the segment as it was; the record
  // stays in memory.
  void append(std::string_view line);

  // A take: the current segment is closed and the next one becomes current.
  // Answers the take's mark: every segment up to it holds only records of
  // this take or earlier ones. At most one open when no next segment was
  // made beforehand.
  std::uint64_t closeSegment();

  // After a take, outside the queue's lock: syncs the segment just closed
  // and makes the next one ready.
  void prepareNext();

  // The records up to the mark reached the remote: their segments go.
  void removeUpTo(std::uint64_t mark);

  // The bytes of the journal's files on disk now: the single file of an
  // earlier release and every segment, whoever made it. Reads the folder
  // only, takes no lock; any thread may ask.
  std::uint64_t bytesOnDisk() const;

 private:
  std::shared_ptr<JournalSegment> makeSegment();
  void makeCurrent(std::shared_ptr<JournalSegment> segment);
  void warnOnce(const char* what, const std::string& path, int error);

  const JournalOptions options_;
  std::shared_ptr<JournalSegment> current_;  // changed under the caller's lock
  std::atomic<bool> warnedThisTake_{false};

  // The segments the taker handles: the one made beforehand, the one just
  // closed, and every segment of this process not yet removed.
  std::mutex filesMutex_;
  std::shared_ptr<JournalSegment> next_;    // guarded by filesMutex_
  std::shared_ptr<JournalSegment> closed_;  // guarded by filesMutex_
  std::deque<std::uint64_t> ours_;          // guarded by filesMutex_
  std::uint64_t nextNumber_ = 1;            // guarded by filesMutex_

  // Last: its thread stops, and the current segment is synced, before the
  // rest goes.
  JournalSyncer syncer_;
};

}  // namespace ipsnare::trap

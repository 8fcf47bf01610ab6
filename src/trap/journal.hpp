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
// File format (each segment): UTF-8 text, one record a line:
//   <nanoseconds since 1970-01-01 UTC> SP <address> SP <server> LF
// where <server> is the listen address as configured with every byte below
// 0x21, "%" and every byte from 0x7f written as "%XX". Lines starting with
// "#" are comments (the first line names the format). A line that does not
// read back this way, or a record the listener would never have queued, is
// skipped at restore, with one warning per restore.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "trap/queue_addr.hpp"

namespace ipsnare::trap {

inline constexpr std::string_view kJournalFile = "queue.journal";
inline constexpr std::string_view kJournalHeader = "# ipsnare pending queue, format 1\n";

// One record's line, and back (nothing for a line that is not one).
std::string journalLine(const QueueAddr& record);
std::optional<QueueAddr> parseJournalLine(std::string_view line);

// Whether a record read back could have been queued by a listener: a public
// IPv4 peer address, and a listen address no longer than a listen element
// can be.
bool isRestorableRecord(const QueueAddr& record);

struct JournalOptions {
  std::string path{kJournalFile};
  // Written records reach the disk (fdatasync) at most this long after their
  // write; what a power cut can lose.
  std::chrono::milliseconds syncInterval{1000};
};

// Not thread-safe by itself: the queue calls append and closeSegment under
// its own journal lock, and restore, prepareNext and removeUpTo from the
// one thread that takes. The sync thread only ever syncs the current
// segment.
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

 private:
  struct Segment;
  std::string segmentPath(std::uint64_t number) const;
  std::shared_ptr<Segment> makeSegment();
  void makeCurrent(std::shared_ptr<Segment> segment);
  void warnOnce(const char* what, const std::string& path, int error);
  void syncLoop(std::stop_token stop);

  const JournalOptions options_;
  std::shared_ptr<Segment> current_;  // changed under the caller's lock and syncMutex_
  std::atomic<bool> warnedThisTake_{false};

  // The segments the taker handles: the one made beforehand, the one just
  // closed, and every segment of this process not yet removed.
  std::mutex filesMutex_;
  std::shared_ptr<Segment> next_;    // guarded by filesMutex_
  std::shared_ptr<Segment> closed_;  // guarded by filesMutex_
  std::deque<std::uint64_t> ours_;   // guarded by filesMutex_
  std::uint64_t nextNumber_ = 1;     // guarded by filesMutex_

  std::mutex syncMutex_;
  std::condition_variable_any syncWake_;
  bool dirty_ = false;  // guarded by syncMutex_
  std::jthread syncer_;
};

}  // namespace ipsnare::trap

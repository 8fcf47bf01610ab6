// The pending-queue journal: every record the queue accepts is also appended
// to a file in the working directory, so that what a running process had
// trapped but not yet pushed survives its end (a stop, a kill, the fatal
// path, a crash; a power cut within the sync interval). The queue tells the
// journal where each take ends; the update cycle tells the queue when a
// take's records reached the remote, and only then are they dropped from
// the file. The journal knows records, never the repository.
//
// File format: UTF-8 text, one record a line:
//   <nanoseconds since 1970-01-01 UTC> SP <address> SP <server> LF
// where <server> is the listen address as configured with every byte below
// 0x21, "%" and every byte from 0x7f written as "%XX". Lines starting with
// "#" are comments (the first line names the format). A line that does not
// read back this way is skipped, with one warning per restore.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys/unique_fd.hpp"
#include "trap/queue_addr.hpp"

namespace ipsnare::trap {

inline constexpr std::string_view kJournalFile = "queue.journal";
inline constexpr std::string_view kJournalHeader = "# ipsnare pending queue, format 1\n";

// One record's line, and back (nothing for a line that is not one).
std::string journalLine(const QueueAddr& record);
std::optional<QueueAddr> parseJournalLine(std::string_view line);

struct JournalOptions {
  std::string path{kJournalFile};
  // Written records reach the disk (fdatasync) at most this long after their
  // write; what a power cut can lose.
  std::chrono::milliseconds syncInterval{1000};
};

// Not thread-safe by itself: the queue calls it under its own journal lock,
// apart from the sync thread, which only ever syncs the current file.
class Journal {
 public:
  explicit Journal(JournalOptions options = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The valid records of the file as the last process left it, in order,
  // with one warning about damaged lines or an unreadable file. Called once,
  // at start-up, before anything is appended.
  std::vector<QueueAddr> readBack();

  // Replaces the file with exactly these records (after a restore).
  void rewrite(const std::vector<QueueAddr>& records);

  // Appends one record with one write. A failure is warned about once per
  // take and leaves the file as it was; the record stays in memory.
  void append(const QueueAddr& record);

  // The end of the file: a take's records all lie before it.
  std::uint64_t mark() const { return end_; }

  // Drops everything before the mark (the take's records reached the
  // remote), keeping what was appended since.
  void dropUpTo(std::uint64_t mark);

  // A new take: failures may be warned about again.
  void newTake() { warnedThisTake_ = false; }

 private:
  struct SharedFile;
  void replaceWith(std::string_view content);
  void warnOnce(const std::string& what, int error);
  void syncLoop(std::stop_token stop);

  const JournalOptions options_;
  std::shared_ptr<SharedFile> file_;  // swapped under syncMutex_
  std::uint64_t end_ = 0;
  bool warnedThisTake_ = false;

  std::mutex syncMutex_;
  std::condition_variable_any syncWake_;
  bool dirty_ = false;  // guarded by syncMutex_
  std::jthread syncer_;
};

}  // namespace ipsnare::trap

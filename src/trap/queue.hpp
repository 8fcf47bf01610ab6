// The pending-address queue between the listeners and the update task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/ip_address.hpp"
#include "trap/address_counts.hpp"
#include "trap/journal.hpp"
#include "trap/queue_addr.hpp"

namespace ipsnare::trap {

// Flood bound, per take: at most this many records of one address, and at
// most this many distinct addresses. Together they cap the queue at about
// 1M records (~60 MB), and one busy address can never use more than its
// few slots. See queue.cpp for the reasoning.
inline constexpr std::size_t kMaxRecordsPerAddress = 8;
inline constexpr std::size_t kMaxDistinctAddresses = 131072;

struct QueueLimits {
  std::size_t perAddress = kMaxRecordsPerAddress;
  std::size_t distinctAddresses = kMaxDistinctAddresses;
  // How many refused addresses a take tells apart for its warning; past
  // that the warning says "more than". Half the distinct cap: the table of
  // both then just fits one size of its flat table.
  std::size_t refusedAddresses = kMaxDistinctAddresses / 2;
};

// addrQueue with its mutex and the queueUpdated flag: one per process, made
// at start-up and shared by the listeners (which append) and the update task
// (which takes).
class PendingQueue {
 public:
  // With a journal, every accepted record is also written there, and taken
  // records stay in it until acknowledgeTake.
  explicit PendingQueue(QueueLimits limits = {}, Journal* journal = nullptr)
      : limits_(limits), journal_(journal) {}
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  // Appends under queueMutex, then raises queueUpdated (in that order). A
  // record over the flood bound is not kept (see queue.cpp for what counts);
  // the answer says whether it was.
  bool enqueueAddr(QueueAddr record);

  // Moves the whole queue out (records in arrival order) and leaves it
  // empty. When addresses found no room since the previous take, logs
  // "Queue full, dropped %d addresses" at warning, counting each such
  // address once; records skipped because their address was already queued
  // to its cap lose nothing and are only counted at debug.
  std::vector<QueueAddr> takeQueue();

  // Puts the journal's records back into the queue, in their order and with
  // their original time and server, through the caps as new records; the
  // journal then holds exactly what was kept. Addresses that found no room
  // are warned about as a take does; "Restored N queued connections from
  // the journal" is logged when N > 0. Called at start-up, before the
  // listeners accept; memory stays within the queue's own bound.
  std::size_t restore();

  // The records of the last take reached the remote, or needed nothing: they
  // are dropped from the journal, and no longer count against the caps.
  void acknowledgeTake();

  // The records of the last take could not be pushed: they go back to the
  // front of the queue, in their order and ahead of what came meanwhile,
  // and the flag is raised so the next look runs a cycle. While a take is
  // out, its records count against the caps together with the new ones, so
  // what is put back and what came meanwhile stay within the caps.
  void putBack(std::vector<QueueAddr> records);

  // For a status line and the metrics: records waiting now. (What was
  // trapped since start is counted by the listeners, in metrics::Counters.)
  struct Stats {
    std::size_t waiting = 0;
    std::size_t addresses = 0;  // distinct addresses among them
  };
  Stats stats();

  // Atomically lowers queueUpdated; answers whether it was raised.
  bool testAndLowerQueueUpdated() { return queueUpdated_.exchange(false); }

 private:
  // The count of an address that found no room.
  static constexpr std::uint32_t kRefused = UINT32_MAX;

  // What the take reports, counted under the mutex and logged after it.
  struct Losses {
    std::uint64_t refusedAddresses = 0;
    bool moreRefused = false;  // refused addresses past limits_.refusedAddresses
    std::uint64_t surplusRecords = 0;
  };

  // Appends unless the caps refuse it; answers whether it was appended.
  // The caller holds queueMutex_.
  bool append(QueueAddr& record);
  // The take that was out is over: its records no longer count. The caller
  // holds queueMutex_.
  void endTakeCounts();
  static void reportLosses(const Losses& losses);

  const QueueLimits limits_;
  Journal* const journal_;
  // The locks, in the order they are taken (outermost first):
  //   takeMutex_     one take, acknowledgement or put-back at a time; held
  //                  around the journal's work after a take (syncing the
  //                  segment closed, making the next one, removing the
  //                  acknowledged ones: the journal's files lock, its sync
  //                  thread's lock, the log's lock).
  //   journalMutex_  around an append to memory and journal, around a take
  //                  and its switch of journal segments (so that a take's
  //                  records are exactly those of the segments it closed),
  //                  and around the restore. Inside it: queueMutex_ briefly,
  //                  then the journal's own work (its files and sync thread
  //                  locks, one after the other; file input and output at
  //                  the restore, and at a take whose next segment was not
  //                  made beforehand; the log's lock for its warnings).
  //   queueMutex_    an append, a swap or a put-back, and a read of the
  //                  sizes: no other lock, no input or output, no log
  //                  write while it is held.
  // The journal never takes one of these three, so the order holds.
  std::mutex journalMutex_;
  std::uint64_t takeMark_ = 0;  // guarded by takeMutex_
  std::mutex queueMutex_;
  std::vector<QueueAddr> addrQueue_;  // guarded by queueMutex_
  // Records per address: in the active table those queued since the take;
  // in the taken table, while a take is out (between takeQueue and its
  // acknowledgeTake or putBack), those of the take. The third waits,
  // emptied, for the next take. The pointers change under queueMutex_;
  // the spare table belongs to the take in progress.
  AddressCounts tables_[3];
  AddressCounts* active_ = &tables_[0];  // guarded by queueMutex_
  AddressCounts* taken_ = &tables_[1];   // guarded by queueMutex_; read-only while out
  AddressCounts* spare_ = &tables_[2];   // guarded by takeMutex_
  bool takeOut_ = false;                 // guarded by queueMutex_
  // Distinct addresses counting against the cap: those queued, and those
  // of the take that is out.
  std::size_t distinct_ = 0;        // guarded by queueMutex_
  std::size_t takenDistinct_ = 0;   // guarded by queueMutex_: distinct in the take out
  std::size_t sharedDistinct_ = 0;  // guarded by queueMutex_: queued and in the take out
  std::size_t refusedEntries_ = 0;  // guarded by queueMutex_: kRefused slots of active_
  Losses losses_;                   // guarded by queueMutex_
  std::mutex takeMutex_;            // see the lock order above
  std::atomic<bool> queueUpdated_{false};
};

}  // namespace ipsnare::trap

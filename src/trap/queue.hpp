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

namespace ipsnare::trap {

// One trapped connection.
struct QueueAddr {
  net::IpAddress IP;
  std::chrono::system_clock::time_point Time;  // printed in the local zone
  std::string Server;                          // the LISTEN element, as configured
};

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
  explicit PendingQueue(QueueLimits limits = {}) : limits_(limits) {}
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  // Appends under queueMutex, then raises queueUpdated (in that order). A
  // record over the flood bound is not kept (see queue.cpp for what counts).
  void enqueueAddr(QueueAddr record);

  // Moves the whole queue out (records in arrival order) and leaves it
  // empty. When addresses found no room since the previous take, logs
  // "Queue full, dropped %d addresses" at warning, counting each such
  // address once; records skipped because their address was already queued
  // to its cap lose nothing and are only counted at debug.
  std::vector<QueueAddr> takeQueue();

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

  const QueueLimits limits_;
  std::mutex queueMutex_;
  std::vector<QueueAddr> addrQueue_;  // guarded by queueMutex_
  // Records queued per address since the take, in the active table; the
  // other waits, emptied, for the next take. The pointers change under
  // both mutexes; the spare table belongs to the take in progress.
  AddressCounts tables_[2];
  AddressCounts* active_ = &tables_[0];  // guarded by queueMutex_
  AddressCounts* spare_ = &tables_[1];   // guarded by takeMutex_
  std::size_t queuedAddresses_ = 0;      // guarded by queueMutex_
  Losses losses_;                        // guarded by queueMutex_
  std::mutex takeMutex_;                 // one take at a time
  std::atomic<bool> queueUpdated_{false};
};

}  // namespace ipsnare::trap

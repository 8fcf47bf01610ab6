// The pending-address queue between the listeners and the update task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <cstddef>
#include <string>
#include <vector>

#include "net/ip_address.hpp"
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
  // record over the flood bound is counted as dropped instead.
  void enqueueAddr(QueueAddr record);

  // Moves the whole queue out (records in arrival order) and leaves it
  // empty. Logs "Queue full, dropped %d addresses" when records were dropped
  // since the previous take.
  std::vector<QueueAddr> takeQueue();

  // Puts the journal's records back into the queue, in their order and with
  // their original time and server (the caps apply as to new records), and
  // leaves the journal holding exactly them. Logs how many were restored.
  // Called at start-up, before the listeners accept.
  std::size_t restore();

  // The records of the last take reached the remote, or needed nothing: they
  // are dropped from the journal.
  void acknowledgeTake();

  // The records of the last take could not be pushed: they go back to the
  // front of the queue, in their order and ahead of what came meanwhile,
  // and the flag is raised so the next look runs a cycle. They count
  // against the caps like new records but are never dropped themselves.
  void putBack(std::vector<QueueAddr> records);

  // For a status line: connections queued since start (over the caps too),
  // and records waiting now.
  struct Stats {
    std::uint64_t trapped = 0;
    std::size_t waiting = 0;
  };
  Stats stats();

  // Atomically lowers queueUpdated; answers whether it was raised.
  bool testAndLowerQueueUpdated() { return queueUpdated_.exchange(false); }

 private:
  using AddressCounts = std::unordered_map<net::IpAddress, std::uint32_t>;

  // Appends under queueMutex_ unless the caps refuse it; answers whether it
  // was appended.
  bool append(QueueAddr& record);

  const QueueLimits limits_;
  Journal* const journal_;
  // Held around an append to memory and journal, and around a take and its
  // mark, so that a take's records are exactly those before its mark. No
  // other lock is taken while it is held except queueMutex_, briefly.
  std::mutex journalMutex_;
  std::uint64_t takeMark_ = 0;  // guarded by journalMutex_
  std::mutex queueMutex_;
  std::vector<QueueAddr> addrQueue_;      // guarded by queueMutex_
  AddressCounts queuedPerAddress_;        // guarded by queueMutex_
  std::uint64_t droppedSinceTake_ = 0;    // guarded by queueMutex_
  std::atomic<bool> queueUpdated_{false};
  std::atomic<std::uint64_t> trapped_{0};
};

}  // namespace ipsnare::trap

// addrQueue, queueMutex and queueUpdated, with the flood bound.
//
// Why the bound looks like this: a trap on the open internet gets floods,
// and the update task may be busy for minutes (a slow remote, many reverse
// lookups) while the listeners keep queueing. An unbounded queue would grow
// by ~60 bytes per connection for as long as that lasts. Dropping the newest
// records once a single total is reached would let one busy address fill the
// queue and crowd every other peer out. So the bound counts per address:
//   - at most kMaxRecordsPerAddress records of one address per take; the
//     update cycle keeps only an address's first record anyway, so the extra
//     ones carry nothing it needs;
//   - at most kMaxDistinctAddresses distinct addresses per take.
// Their product caps the records (~1M, ~60 MB plus the count table). Below
// both caps every record is kept in arrival order, exactly as without them.
// The counts live in a hash table beside the queue, under the same mutex,
// and are swapped out with it in takeQueue so the take stays constant-time
// under the lock; the old table is freed after the lock is released.
// Drops are counted and reported by takeQueue, once per take, after the
// mutex is released: the log is never written while queueMutex is held.
#include "trap/queue.hpp"

#include "log/log.hpp"

namespace ipsnare::trap {

void PendingQueue::enqueueAddr(QueueAddr record) {
  {
    std::lock_guard lock(queueMutex_);
    auto it = queuedPerAddress_.find(record.IP);
    if (it == queuedPerAddress_.end()) {
      if (queuedPerAddress_.size() >= limits_.distinctAddresses) {
        ++droppedSinceTake_;
        return;
      }
      it = queuedPerAddress_.emplace(record.IP, 0).first;
    }
    if (it->second >= limits_.perAddress) {
      ++droppedSinceTake_;
      return;
    }
    ++it->second;
    addrQueue_.push_back(std::move(record));
  }
  queueUpdated_.store(true);
}

std::vector<QueueAddr> PendingQueue::takeQueue() {
  std::vector<QueueAddr> taken;
  AddressCounts oldCounts;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(queueMutex_);
    taken.swap(addrQueue_);
    oldCounts.swap(queuedPerAddress_);
    dropped = droppedSinceTake_;
    droppedSinceTake_ = 0;
  }
  if (dropped > 0)
    log::logFormatted(log::LogLevel::Warning, "Queue full, dropped %d addresses", dropped);
  return taken;
}

void PendingQueue::acknowledgeTake() {}

void PendingQueue::putBack(std::vector<QueueAddr> records) {
  if (records.empty()) return;
  {
    std::lock_guard lock(queueMutex_);
    for (const QueueAddr& record : records) ++queuedPerAddress_[record.IP];
    records.insert(records.end(), std::make_move_iterator(addrQueue_.begin()),
                   std::make_move_iterator(addrQueue_.end()));
    addrQueue_.swap(records);
  }
  queueUpdated_.store(true);
}

}  // namespace ipsnare::trap

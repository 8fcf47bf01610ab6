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

bool PendingQueue::append(QueueAddr& record) {
  std::lock_guard lock(queueMutex_);
  auto it = queuedPerAddress_.find(record.IP);
  if (it == queuedPerAddress_.end()) {
    if (queuedPerAddress_.size() >= limits_.distinctAddresses) {
      ++droppedSinceTake_;
      return false;
    }
    it = queuedPerAddress_.emplace(record.IP, 0).first;
  }
  if (it->second >= limits_.perAddress) {
    ++droppedSinceTake_;
    return false;
  }
  ++it->second;
  addrQueue_.push_back(std::move(record));
  return true;
}

void PendingQueue::enqueueAddr(QueueAddr record) {
  trapped_.fetch_add(1, std::memory_order_relaxed);
  if (journal_ == nullptr) {
    if (append(record)) queueUpdated_.store(true);
    return;
  }
  const QueueAddr copy = record;
  std::lock_guard lock(journalMutex_);
  if (!append(record)) return;
  journal_->append(copy);
  queueUpdated_.store(true);
}

std::vector<QueueAddr> PendingQueue::takeQueue() {
  std::vector<QueueAddr> taken;
  AddressCounts oldCounts;
  std::uint64_t dropped = 0;
  {
    std::unique_lock journalLock(journalMutex_, std::defer_lock);
    if (journal_ != nullptr) journalLock.lock();
    std::lock_guard lock(queueMutex_);
    taken.swap(addrQueue_);
    oldCounts.swap(queuedPerAddress_);
    dropped = droppedSinceTake_;
    droppedSinceTake_ = 0;
    if (journal_ != nullptr) {
      takeMark_ = journal_->mark();
      journal_->newTake();
    }
  }
  if (dropped > 0)
    log::logFormatted(log::LogLevel::Warning, "Queue full, dropped %d addresses", dropped);
  return taken;
}

std::size_t PendingQueue::restore() {
  if (journal_ == nullptr) return 0;
  std::lock_guard lock(journalMutex_);
  std::vector<QueueAddr> kept;
  for (QueueAddr& record : journal_->readBack()) {
    QueueAddr copy = record;
    if (append(record)) kept.push_back(std::move(copy));
  }
  journal_->rewrite(kept);
  if (!kept.empty()) queueUpdated_.store(true);
  log::logFormatted(log::LogLevel::Info, "Restored %d queued connections from the journal",
                    kept.size());
  return kept.size();
}

PendingQueue::Stats PendingQueue::stats() {
  Stats stats;
  stats.trapped = trapped_.load(std::memory_order_relaxed);
  std::lock_guard lock(queueMutex_);
  stats.waiting = addrQueue_.size();
  return stats;
}

void PendingQueue::acknowledgeTake() {
  if (journal_ == nullptr) return;
  std::lock_guard lock(journalMutex_);
  journal_->dropUpTo(takeMark_);
  takeMark_ = 0;
}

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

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
//
// Only the second cap loses anything: an address that finds no room misses
// this take. The warning counts those addresses, each once however often it
// knocked; to tell them apart the table remembers them too, up to
// limits_.refusedAddresses of them (past that the warning says "more than").
// Records over the per-address cap lose nothing and are counted at debug.
//
// The table lives beside the queue, under the same mutex. There are two:
// takeQueue swaps the active one for the spare, emptied at the previous
// take, so the take stays constant-time under the lock, and empties the one
// it took out after the lock is released. Losses are reported by
// takeQueue, once per take, after the mutex is released: the log is never
// written while queueMutex is held.
//
// With a journal, each accepted record is also appended to it while
// journalMutex_ is held, and a take notes the journal's end under the same
// lock: the records of a take are exactly those before its mark. The
// journal's write happens outside queueMutex_, which still guards nothing
// but an append or a swap.
#include "trap/queue.hpp"

#include <utility>

#include "log/log.hpp"

namespace ipsnare::trap {

bool PendingQueue::append(QueueAddr& record) {
  AddressCounts::Slot& slot = active_->find(record.IP);
  if (slot.count == 0) {
    if (queuedAddresses_ >= limits_.distinctAddresses) {
      if (active_->size() - queuedAddresses_ < limits_.refusedAddresses) {
        active_->fill(slot, record.IP, kRefused);
        ++losses_.refusedAddresses;
      } else {
        losses_.moreRefused = true;
      }
      return false;
    }
    active_->fill(slot, record.IP, 1);
    ++queuedAddresses_;
  } else if (slot.count == kRefused) {
    return false;  // counted when it was first refused
  } else if (slot.count >= limits_.perAddress) {
    ++losses_.surplusRecords;
    return false;
  } else {
    ++slot.count;
  }
  addrQueue_.push_back(std::move(record));
  return true;
}

bool PendingQueue::enqueueAddr(QueueAddr record) {
  trapped_.fetch_add(1, std::memory_order_relaxed);
  if (journal_ == nullptr) {
    bool appended;
    {
      std::lock_guard lock(queueMutex_);
      appended = append(record);
    }
    if (appended) queueUpdated_.store(true);
    return appended;
  }
  const QueueAddr copy = record;
  std::lock_guard journalLock(journalMutex_);
  {
    std::lock_guard lock(queueMutex_);
    if (!append(record)) return false;
  }
  journal_->append(copy);
  queueUpdated_.store(true);
  return true;
}

std::vector<QueueAddr> PendingQueue::takeQueue() {
  std::vector<QueueAddr> taken;
  Losses losses;
  std::lock_guard takeLock(takeMutex_);
  {
    std::unique_lock journalLock(journalMutex_, std::defer_lock);
    if (journal_ != nullptr) journalLock.lock();
    std::lock_guard lock(queueMutex_);
    taken.swap(addrQueue_);
    std::swap(active_, spare_);
    queuedAddresses_ = 0;
    losses = std::exchange(losses_, Losses{});
    if (journal_ != nullptr) {
      takeMark_ = journal_->mark();
      journal_->newTake();
    }
  }
  spare_->clear();
  if (losses.moreRefused) {
    log::logFormatted(log::LogLevel::Warning, "Queue full, dropped more than %d addresses",
                      losses.refusedAddresses);
  } else if (losses.refusedAddresses > 0) {
    log::logFormatted(log::LogLevel::Warning, "Queue full, dropped %d addresses",
                      losses.refusedAddresses);
  }
  if (losses.surplusRecords > 0)
    log::logFormatted(log::LogLevel::Debug,
                      "Queue skipped %d further records of addresses already queued",
                      losses.surplusRecords);
  return taken;
}

std::size_t PendingQueue::restore() {
  if (journal_ == nullptr) return 0;
  std::lock_guard journalLock(journalMutex_);
  std::vector<QueueAddr> kept;
  for (QueueAddr& record : journal_->readBack()) {
    QueueAddr copy = record;
    std::lock_guard lock(queueMutex_);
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
  stats.addresses = queuedAddresses_;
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
    // They were accepted once: counted again, never refused.
    for (const QueueAddr& record : records) {
      AddressCounts::Slot& slot = active_->find(record.IP);
      if (slot.count == 0) {
        active_->fill(slot, record.IP, 1);
        ++queuedAddresses_;
      } else if (slot.count == kRefused) {
        slot.count = 1;
        ++queuedAddresses_;
      } else {
        ++slot.count;
      }
    }
    records.insert(records.end(), std::make_move_iterator(addrQueue_.begin()),
                   std::make_move_iterator(addrQueue_.end()));
    addrQueue_.swap(records);
  }
  queueUpdated_.store(true);
}

}  // namespace ipsnare::trap

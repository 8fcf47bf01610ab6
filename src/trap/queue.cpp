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
// While a take is out (the update cycle is pushing its records), its records
// still count against both caps together with the new ones: if the push is
// deferred and they are put back, queue and journal hold no more than the
// caps, however many cycles are deferred. Once the take is acknowledged, its
// counts go at once (the taken table is set aside, not walked).
//
// Only the second cap loses anything: an address that finds no room misses
// this take. The warning counts those addresses, each once however often it
// knocked; to tell them apart the table remembers them too, up to
// limits_.refusedAddresses of them (past that the warning says "more than").
// Records over the per-address cap lose nothing and are counted at debug.
//
// The tables live beside the queue, under the same mutex. There are three:
// takeQueue makes the active one the taken one and the spare, emptied at
// the previous take, the active one, so the take stays constant-time under
// the lock, and empties the table set aside after the lock is released. Losses are reported by
// takeQueue, once per take, after the mutex is released: the log is never
// written while queueMutex is held.
//
// With a journal, each record's line is made before any lock, and each
// accepted record is appended to the journal while journalMutex_ is held; a
// take switches the journal to its next segment under the same lock, so the
// records of a take are exactly those of the segments it closed. The
// journal's write and switch happen outside queueMutex_, which still guards
// nothing but an append or a swap (see queue.hpp for every lock taken).
#include "trap/queue.hpp"

#include <utility>

#include "log/log.hpp"

namespace ipsnare::trap {

bool PendingQueue::append(QueueAddr& record) {
  AddressCounts::Slot& slot = active_->find(record.IP);
  if (slot.count == kRefused) return false;  // counted when it was first refused
  std::uint32_t inTake = 0;
  if (takeOut_) {
    inTake = taken_->find(record.IP).count;
    if (inTake == kRefused) inTake = 0;
  }
  if (slot.count == 0) {
    if (inTake == 0 && distinct_ >= limits_.distinctAddresses) {
      if (refusedEntries_ < limits_.refusedAddresses) {
        active_->fill(slot, record.IP, kRefused);
        ++refusedEntries_;
        ++losses_.refusedAddresses;
      } else {
        losses_.moreRefused = true;
      }
      return false;
    }
    if (inTake >= limits_.perAddress) {
      ++losses_.surplusRecords;
      return false;
    }
    active_->fill(slot, record.IP, 1);
    if (inTake == 0)
      ++distinct_;
    else
      ++sharedDistinct_;
  } else if (slot.count + inTake >= limits_.perAddress) {
    ++losses_.surplusRecords;
    return false;
  } else {
    ++slot.count;
  }
  addrQueue_.push_back(std::move(record));
  return true;
}

void PendingQueue::endTakeCounts() {
  if (!takeOut_) return;
  distinct_ = distinct_ - takenDistinct_ + sharedDistinct_;
  takenDistinct_ = sharedDistinct_ = 0;
  takeOut_ = false;
}

bool PendingQueue::enqueueAddr(QueueAddr record) {
  if (journal_ == nullptr) {
    bool appended;
    {
      std::lock_guard lock(queueMutex_);
      appended = append(record);
    }
    if (appended) queueUpdated_.store(true);
    return appended;
  }
  // Made before the lock: the listeners wait for nothing but a write.
  const std::string line = journalLine(record);
  std::lock_guard journalLock(journalMutex_);
  {
    std::lock_guard lock(queueMutex_);
    if (!append(record)) return false;
  }
  journal_->append(line);
  queueUpdated_.store(true);
  return true;
}

void PendingQueue::reportLosses(const Losses& losses) {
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
}

std::vector<QueueAddr> PendingQueue::takeQueue() {
  std::vector<QueueAddr> taken;
  Losses losses;
  std::lock_guard takeLock(takeMutex_);
  {
    std::unique_lock journalLock(journalMutex_, std::defer_lock);
    if (journal_ != nullptr) journalLock.lock();
    {
      std::lock_guard lock(queueMutex_);
      // A take still out when the next one comes was never put back: its
      // records are the caller's, and count no longer.
      endTakeCounts();
      taken.swap(addrQueue_);
      AddressCounts* const setAside = taken_;
      taken_ = active_;
      active_ = spare_;
      spare_ = setAside;
      takenDistinct_ = distinct_;
      takeOut_ = true;
      refusedEntries_ = 0;
      losses = std::exchange(losses_, Losses{});
    }
    // Still under journalMutex_, so no record is appended between the swap
    // and the switch.
    if (journal_ != nullptr) takeMark_ = journal_->closeSegment();
  }
  spare_->clear();
  if (journal_ != nullptr) journal_->prepareNext();
  reportLosses(losses);
  return taken;
}

std::size_t PendingQueue::restore() {
  if (journal_ == nullptr) return 0;
  std::size_t kept = 0;
  Losses losses;
  {
    std::lock_guard journalLock(journalMutex_);
    journal_->restore([&](QueueAddr& record) {
      std::lock_guard lock(queueMutex_);
      const bool appended = append(record);
      if (appended) ++kept;
      return appended;
    });
    std::lock_guard lock(queueMutex_);
    losses = std::exchange(losses_, Losses{});
  }
  reportLosses(losses);
  if (kept > 0) {
    queueUpdated_.store(true);
    log::logFormatted(log::LogLevel::Info, "Restored %d queued connections from the journal", kept);
  }
  return kept;
}

PendingQueue::Stats PendingQueue::stats() {
  Stats stats;
  std::lock_guard lock(queueMutex_);
  stats.waiting = addrQueue_.size();
  // The cap counts the take that is out as well; what waits is the rest.
  stats.addresses = takeOut_ ? distinct_ - takenDistinct_ + sharedDistinct_ : distinct_;
  return stats;
}

void PendingQueue::acknowledgeTake() {
  std::lock_guard takeLock(takeMutex_);
  {
    std::lock_guard lock(queueMutex_);
    endTakeCounts();
  }
  if (journal_ == nullptr) return;
  // Only the taker touches the segments up to the mark: no lock of the
  // listeners is held while they are removed.
  journal_->removeUpTo(std::exchange(takeMark_, 0));
}

void PendingQueue::putBack(std::vector<QueueAddr> records) {
  if (records.empty()) return;
  std::lock_guard takeLock(takeMutex_);
  {
    std::lock_guard lock(queueMutex_);
    // They were accepted once and counted while out: now they count as
    // queued. Never refused.
    for (const QueueAddr& record : records) {
      AddressCounts::Slot& slot = active_->find(record.IP);
      const std::uint32_t inTake = takeOut_ ? taken_->find(record.IP).count : 0;
      const bool counted = inTake != 0 && inTake != kRefused;
      if (slot.count == 0) {
        active_->fill(slot, record.IP, 1);
        if (!counted) ++distinct_;
      } else if (slot.count == kRefused) {
        slot.count = 1;
        --refusedEntries_;
        if (!counted) ++distinct_;
      } else {
        ++slot.count;
      }
    }
    // Their addresses are all in the active table now.
    if (takeOut_) {
      takenDistinct_ = sharedDistinct_ = 0;
      takeOut_ = false;
    }
    records.insert(records.end(), std::make_move_iterator(addrQueue_.begin()),
                   std::make_move_iterator(addrQueue_.end()));
    addrQueue_.swap(records);
  }
  queueUpdated_.store(true);
}

}  // namespace ipsnare::trap

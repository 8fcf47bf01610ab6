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

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "log/log.hpp"

namespace ipsnare::trap {
namespace {

using AddressCounts = std::unordered_map<net::IpAddress, std::uint32_t>;

std::mutex queueMutex;
std::vector<QueueAddr> addrQueue;
AddressCounts queuedPerAddress;      // guarded by queueMutex
std::uint64_t droppedSinceTake = 0;  // guarded by queueMutex
std::size_t maxPerAddress = kMaxRecordsPerAddress;
std::size_t maxDistinct = kMaxDistinctAddresses;
std::atomic<bool> queueUpdated{false};

}  // namespace

void enqueueAddr(QueueAddr record) {
  {
    std::lock_guard lock(queueMutex);
    auto it = queuedPerAddress.find(record.IP);
    if (it == queuedPerAddress.end()) {
      if (queuedPerAddress.size() >= maxDistinct) {
        ++droppedSinceTake;
        return;
      }
      it = queuedPerAddress.emplace(record.IP, 0).first;
    }
    if (it->second >= maxPerAddress) {
      ++droppedSinceTake;
      return;
    }
    ++it->second;
    addrQueue.push_back(std::move(record));
  }
  queueUpdated.store(true);
}

std::vector<QueueAddr> takeQueue() {
  std::vector<QueueAddr> taken;
  AddressCounts oldCounts;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(queueMutex);
    taken.swap(addrQueue);
    oldCounts.swap(queuedPerAddress);
    dropped = droppedSinceTake;
    droppedSinceTake = 0;
  }
  if (dropped > 0)
    log::logFormatted(log::LogLevel::Warning, "Queue full, dropped %d addresses", dropped);
  return taken;
}

bool testAndLowerQueueUpdated() {
  if (!queueUpdated.load()) return false;
  queueUpdated.store(false);
  return true;
}

namespace testing {
void setQueueLimits(std::size_t perAddress, std::size_t distinctAddresses) {
  std::lock_guard lock(queueMutex);
  maxPerAddress = perAddress;
  maxDistinct = distinctAddresses;
}
}  // namespace testing

}  // namespace ipsnare::trap

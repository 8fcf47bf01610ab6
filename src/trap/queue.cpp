// addrQueue, queueMutex and queueUpdated.
#include "trap/queue.hpp"

#include <atomic>
#include <mutex>

namespace ipsnare::trap {
namespace {
std::mutex queueMutex;
std::vector<QueueAddr> addrQueue;
std::atomic<bool> queueUpdated{false};
}  // namespace

void enqueueAddr(QueueAddr record) {
  {
    std::lock_guard lock(queueMutex);
    addrQueue.push_back(std::move(record));
  }
  queueUpdated.store(true);
}

std::vector<QueueAddr> takeQueue() {
  std::vector<QueueAddr> taken;
  {
    std::lock_guard lock(queueMutex);
    taken.swap(addrQueue);
  }
  return taken;
}

bool testAndLowerQueueUpdated() {
  if (!queueUpdated.load()) return false;
  queueUpdated.store(false);
  return true;
}

}  // namespace ipsnare::trap

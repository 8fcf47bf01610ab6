// The pending-address queue between the listeners and the update task.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "net/ip_address.hpp"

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

// Appends under queueMutex, then raises queueUpdated (in that order). A
// record over the flood bound is counted as dropped instead.
void enqueueAddr(QueueAddr record);

// Moves the whole queue out (records in arrival order) and leaves it empty.
// Logs "Queue full, dropped %d addresses" when records were dropped since the
// previous take.
std::vector<QueueAddr> takeQueue();

// Atomically reads queueUpdated and lowers it when raised; answers whether
// it was raised.
bool testAndLowerQueueUpdated();

namespace testing {
// Small caps for tests; setQueueLimits(kMaxRecordsPerAddress,
// kMaxDistinctAddresses) restores the defaults.
void setQueueLimits(std::size_t perAddress, std::size_t distinctAddresses);
}  // namespace testing

}  // namespace ipsnare::trap

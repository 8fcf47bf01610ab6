// The pending-address queue between the listeners and the update task.
#pragma once

#include <chrono>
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

// Appends under queueMutex, then raises queueUpdated (in that order).
void enqueueAddr(QueueAddr record);

// Moves the whole queue out (records in arrival order) and leaves it empty.
std::vector<QueueAddr> takeQueue();

// Atomically reads queueUpdated and lowers it when raised; answers whether
// it was raised.
bool testAndLowerQueueUpdated();

}  // namespace ipsnare::trap

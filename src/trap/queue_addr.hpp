// QueueAddr: one trapped connection, as the queue and its journal hold it.
#pragma once

#include <chrono>
#include <string>

#include "net/ip_address.hpp"

namespace ipsnare::trap {

struct QueueAddr {
  net::IpAddress IP;
  std::chrono::system_clock::time_point Time;  // printed in the local zone
  std::string Server;                          // the LISTEN element, as configured
};

}  // namespace ipsnare::trap

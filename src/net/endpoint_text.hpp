// Text form of a socket's remote endpoint, as every peer log line prints it.
#pragma once

#include <sys/socket.h>

#include <string>

namespace ipsnare::net {

// "a.b.c.d:port" for IPv4 and IPv4-mapped peers, "[addr]:port" or
// "[addr%zone]:port" for IPv6 peers.
std::string endpointText(const sockaddr* addr, socklen_t length);

}  // namespace ipsnare::net

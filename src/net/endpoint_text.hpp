// Text form of a socket's remote endpoint, as every peer log line prints it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/socket_address.hpp"

namespace ipsnare::net {

// "a.b.c.d:port" for IPv4 and IPv4-mapped peers, "[addr]:port" or
// "[addr%zone]:port" for IPv6 peers; the zone is the interface's name, or
// its number when the index names no interface. Made in place, without
// allocating: the accept loop makes one per connection.
class EndpointText {
 public:
  EndpointText() = default;  // the empty text
  explicit EndpointText(const Endpoint& endpoint);

  std::string_view text() const { return {buffer_, length_}; }
  // The address alone, as IpAddress::toString writes it: no brackets, zone
  // or port.
  std::string_view address() const { return {buffer_ + addressStart_, addressLength_}; }

 private:
  // "[" + 39 address characters + "%" + a zone of up to 15 + "]:" + 5.
  char buffer_[72];
  std::uint8_t length_ = 0;
  std::uint8_t addressStart_ = 0;
  std::uint8_t addressLength_ = 0;
};

// The same text for a socket address; empty for anything but AF_INET and
// AF_INET6.
std::string endpointText(const sockaddr* addr, socklen_t length);

}  // namespace ipsnare::net

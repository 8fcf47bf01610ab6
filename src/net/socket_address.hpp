// Socket addresses to IpAddress and back: the one place that looks inside
// sockaddr_in and sockaddr_in6. Bytes are copied with memcpy, never read
// through a cast pointer of another type.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "net/ip_address.hpp"

namespace ipsnare::net {

// An address with its port and, for IPv6, its scope (zone) index.
struct Endpoint {
  IpAddress ip;  // IPv4 held IPv4-mapped, whatever the socket family
  std::uint16_t port = 0;
  std::uint32_t scope = 0;
};

// A socket address ready for bind, connect or a library that wants one.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// AF_INET or AF_INET6 of at least its full size; anything else is nothing.
std::optional<Endpoint> endpointOf(const sockaddr* addr, socklen_t length);

// An IPv4 (mapped) address becomes AF_INET, any other AF_INET6.
SocketAddress socketAddressOf(const Endpoint& endpoint);

// AF_INET6 for every address, IPv4 in mapped form (for a dual-stack socket).
SocketAddress socketAddress6Of(const Endpoint& endpoint);

}  // namespace ipsnare::net

// Conversions between socket addresses and IpAddress.
#include "net/socket_address.hpp"

#include <cstring>

namespace ipsnare::net {

// The structures are copied out with memcpy rather than read through a cast pointer, so the
// caller's buffer needs no particular alignment or type. The length is checked before each copy:
// first for the family field, then for the full structure of that family.
std::optional<Endpoint> endpointOf(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr) return std::nullopt;
  sa_family_t family = 0;
  if (length < static_cast<socklen_t>(sizeof family)) return std::nullopt;
  std::memcpy(&family, reinterpret_cast<const char*>(addr) + offsetof(sockaddr, sa_family),
              sizeof family);
  Endpoint out;
  if (family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    IpAddress::Bytes bytes{};
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &in.sin_addr, 4);
    out.ip = IpAddress(bytes);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    IpAddress::Bytes bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    out.ip = IpAddress(bytes);
    out.port = ntohs(in6.sin6_port);
    out.scope = in6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

// A mapped address leaves as AF_INET with only its last four bytes; the scope has no place in
// sockaddr_in and is dropped.
SocketAddress socketAddressOf(const Endpoint& endpoint) {
  if (!endpoint.ip.isV4()) return socketAddress6Of(endpoint);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(endpoint.port);
  std::memcpy(&in.sin_addr, endpoint.ip.bytes().data() + 12, 4);
  SocketAddress out;
  std::memcpy(&out.storage, &in, sizeof in);
  out.length = sizeof in;
  return out;
}

// Keeps AF_INET6 whatever the address, so an IPv4 one stays in mapped form. The length is that of
// sockaddr_in6, not of the larger storage.
SocketAddress socketAddress6Of(const Endpoint& endpoint) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(endpoint.port);
  in6.sin6_scope_id = endpoint.scope;
  std::memcpy(&in6.sin6_addr, endpoint.ip.bytes().data(), 16);
  SocketAddress out;
  std::memcpy(&out.storage, &in6, sizeof in6);
  out.length = sizeof in6;
  return out;
}

}  // namespace ipsnare::net

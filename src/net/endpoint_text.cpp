// Remote endpoint text for the accept loop.
#include "net/endpoint_text.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "net/ip_address.hpp"

namespace ipsnare::net {

std::string endpointText(const sockaddr* addr, socklen_t length) {
  if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    IpAddress::Bytes b{};
    b[10] = b[11] = 0xff;
    std::memcpy(b.data() + 12, &in->sin_addr, 4);
    return IpAddress(b).toString() + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    IpAddress::Bytes b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    IpAddress ip(b);
    std::string port = std::to_string(ntohs(in6->sin6_port));
    if (ip.isV4()) return ip.toString() + ":" + port;
    std::string host = ip.toString();
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      host += '%';
      host += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                       : std::to_string(in6->sin6_scope_id);
    }
    return "[" + host + "]:" + port;
  }
  return "";
}

}  // namespace ipsnare::net

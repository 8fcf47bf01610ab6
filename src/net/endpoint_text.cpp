// Remote endpoint text for the accept loop.
#include "net/endpoint_text.hpp"

#include <net/if.h>
#include "net/socket_address.hpp"

namespace ipsnare::net {

std::string endpointText(const sockaddr* addr, socklen_t length) {
  const auto endpoint = endpointOf(addr, length);
  if (!endpoint) return "";
  const std::string port = std::to_string(endpoint->port);
  if (endpoint->ip.isV4()) return endpoint->ip.toString() + ":" + port;
  std::string host = endpoint->ip.toString();
  if (endpoint->scope != 0) {
    char name[IF_NAMESIZE];
    host += '%';
    host += if_indextoname(endpoint->scope, name) ? std::string(name)
                                                   : std::to_string(endpoint->scope);
  }
  return "[" + host + "]:" + port;
}

}  // namespace ipsnare::net

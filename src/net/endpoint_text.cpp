// Remote endpoint text for the accept loop.
#include "net/endpoint_text.hpp"

#include <net/if.h>

#include <algorithm>
#include <cstring>

namespace ipsnare::net {
namespace {

char* putDecimal(char* out, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

EndpointText::EndpointText(const Endpoint& endpoint) {
  char* out = buffer_;
  if (endpoint.ip.isV4()) {
    const auto octets = endpoint.ip.v4Bytes();
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *out++ = '.';
      out = putDecimal(out, octets[i]);
    }
    addressLength_ = static_cast<std::uint8_t>(out - buffer_);
  } else {
    *out++ = '[';
    addressStart_ = 1;
    const std::string host = endpoint.ip.toString();  // at most 39 characters
    out = std::copy(host.begin(), host.end(), out);
    addressLength_ = static_cast<std::uint8_t>(host.size());
    if (endpoint.scope != 0) {
      *out++ = '%';
      char name[IF_NAMESIZE];
      if (if_indextoname(endpoint.scope, name) != nullptr) {
        out = std::copy_n(name, strnlen(name, IF_NAMESIZE - 1), out);
      } else {
        out = putDecimal(out, endpoint.scope);
      }
    }
    *out++ = ']';
  }
  *out++ = ':';
  out = putDecimal(out, endpoint.port);
  length_ = static_cast<std::uint8_t>(out - buffer_);
}

std::string endpointText(const sockaddr* addr, socklen_t length) {
  const auto endpoint = endpointOf(addr, length);
  if (!endpoint) return "";
  return std::string(EndpointText(*endpoint).text());
}

}  // namespace ipsnare::net

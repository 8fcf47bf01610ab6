// Remote endpoint text for the accept loop.
#include "net/endpoint_text.hpp"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace ipsnare::net {
namespace {

// The decimal text of every octet, so that a dotted address is four copies.
struct OctetText {
  char digits[3];
  std::uint8_t length;
};
constexpr std::array<OctetText, 256> kOctets = [] {
  std::array<OctetText, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    OctetText& t = table[v];
    if (v >= 100) t.digits[t.length++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.digits[t.length++] = static_cast<char>('0' + v / 10 % 10);
    t.digits[t.length++] = static_cast<char>('0' + v % 10);
  }
  return table;
}();

}  // namespace

EndpointText::EndpointText(const Endpoint& endpoint) {
  char* out = buffer_;
  if (endpoint.ip.isV4()) {
    const auto octets = endpoint.ip.v4Bytes();
    for (std::size_t i = 0; i < octets.size(); ++i) {
      const OctetText& octet = kOctets[octets[i]];
      std::memcpy(out, octet.digits, 3);  // the buffer has room for the spare bytes
      out += octet.length;
      *out++ = '.';
    }
    --out;  // no dot after the last octet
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
        out = std::to_chars(out, buffer_ + sizeof buffer_, endpoint.scope).ptr;
      }
    }
    *out++ = ']';
  }
  *out++ = ':';
  out = std::to_chars(out, buffer_ + sizeof buffer_, endpoint.port).ptr;
  length_ = static_cast<std::uint8_t>(out - buffer_);
}

std::string endpointText(const sockaddr* addr, socklen_t length) {
  const auto endpoint = endpointOf(addr, length);
  if (!endpoint) return "";
  return std::string(EndpointText(*endpoint).text());
}

}  // namespace ipsnare::net

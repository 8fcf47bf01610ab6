// hostRangeOf: the peers of this host and its link.
#include "net/host_range.hpp"

namespace ipsnare::net {

// The first two octets decide every case, since no range tested here is narrower than a /16.
// IPv4-mapped peers are classified like plain ones because isV4 tests for the mapped form.
HostRange hostRangeOf(const IpAddress& ip) {
  if (!ip.isV4()) return HostRange::None;
  const auto b = ip.v4Bytes();
  if (b[0] == 0) return HostRange::ThisNetwork;
  if (b[0] == 127) return HostRange::Loopback;
  if (b[0] == 169 && b[1] == 254) return HostRange::LinkLocal;
  if (b[0] >= 240) return HostRange::Reserved;
  if (b[0] >= 224) return HostRange::Multicast;
  return HostRange::None;
}

std::string_view hostRangeName(HostRange range) {
  switch (range) {
    case HostRange::None: break;
    case HostRange::ThisNetwork: return "this-network";
    case HostRange::Loopback: return "loopback";
    case HostRange::LinkLocal: return "link-local";
    case HostRange::Multicast: return "multicast";
    case HostRange::Reserved: return "reserved";
  }
  return {};
}

}  // namespace ipsnare::net

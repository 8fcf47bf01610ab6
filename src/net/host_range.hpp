// The IPv4 ranges whose peers are this host or its own link, never an
// attacker that another host can meet. A trap ignores them: a list that
// held one would cut the hosts that load it off their own loopback, their
// link, or a cloud's metadata service at 169.254.169.254.
#pragma once

#include <string_view>

#include "net/ip_address.hpp"

namespace ipsnare::net {

enum class HostRange {
  None,         // any other address, IPv6 ones included
  ThisNetwork,  // 0.0.0.0/8
  Loopback,     // 127.0.0.0/8
  LinkLocal,    // 169.254.0.0/16
  Multicast,    // 224.0.0.0/4
  Reserved,     // 240.0.0.0/4, the limited broadcast included
};

// The range of an IPv4 address (plain or IPv4-mapped); None for the rest.
HostRange hostRangeOf(const IpAddress& ip);

// "this-network", "loopback", "link-local", "multicast", "reserved"; empty
// for None.
std::string_view hostRangeName(HostRange range);

}  // namespace ipsnare::net

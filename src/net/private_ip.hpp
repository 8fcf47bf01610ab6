// The private-range test for trapped peers.
#pragma once

#include <cstdint>
#include <span>

namespace ipsnare::net {

// True for 10/8, 172.16/12 and 192.168/16 (plain 4-byte or IPv4-mapped), and
// for fd00::/16 only: not the rest of fc00::/7, not loopback, link-local or
// 100.64/10. Any other length is not private. The peer's port never matters.
bool isPrivateIP(std::span<const std::uint8_t> ip);

}  // namespace ipsnare::net

// Strict parsing of CIDR entries and of dotted-decimal IPv4 text, shared by
// the matching index.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/ip_address.hpp"

namespace ipsnare::blacklist {

// A parsed CIDR block. The network has its host bits cleared; prefixBits
// counts over all 128 bits, so an IPv4 block a.b.c.d/p has 96 + p.
struct CidrBlock {
  net::IpAddress network;
  int prefixBits = 0;

  // A block whose network is IPv4-mapped covers IPv4 addresses only, and
  // any other block covers IPv6 addresses only.
  bool isV4() const { return network.isV4(); }
  int v4Prefix() const { return prefixBits - 96; }
};

// "address/prefix": the address in a standard text form (no leading zeros in
// IPv4 parts, no zone), the prefix in decimal digits only (leading zeros
// allowed), at most 32 after IPv4 text and 128 after IPv6 text. Splits at the first
// "/". Host bits in the address are ignored.
std::optional<CidrBlock> parseCidr(std::string_view text);

// The address with every bit after the first `bits` cleared.
net::IpAddress maskAddress(const net::IpAddress& address, int bits);

// The value of a canonical dotted-decimal IPv4 text (exactly what
// IpAddress::toString prints for an IPv4 address), or nothing.
std::optional<std::uint32_t> parseCanonicalV4(std::string_view text);

// The value of one canonical decimal IPv4 part ("0" to "255", no leading zero).
std::optional<std::uint8_t> parseCanonicalOctet(std::string_view part);

}  // namespace ipsnare::blacklist

// IPv4 prefixes and address ranges: what a firewall set holds, and what the
// export works on between the list and the set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipsnare::exporter {

// network/length, with no bit set after the first `length` bits of
// `network`.
struct Prefix {
  std::uint32_t network = 0;
  int length = 32;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// "a.b.c.d/len", the length always written.
std::string prefixText(const Prefix& prefix);
// Appends the address as dotted decimal, or the prefix as prefixText does.
void appendAddress(std::string& out, std::uint32_t address);
void appendPrefix(std::string& out, const Prefix& prefix);

// An address or a CIDR block in IPv4 text, read as the list reads them
// (dotted decimal without leading zeros; host bits of a block ignored).
std::optional<Prefix> parsePrefix(std::string_view text);

// The addresses from `first` to `last`, both included.
struct AddressRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

AddressRange rangeOf(const Prefix& prefix);

}  // namespace ipsnare::exporter

// The matching rule written as the plain scan of the list that the index
// must agree with. Kept deliberately literal and slow; test code only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.hpp"
#include "result/result.hpp"

namespace ipsnare::blacklist::testing {

inline std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

inline bool referenceDecimal(std::string_view text, int max, int& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > max) return false;
  }
  return true;
}

inline bool bitAt(const net::IpAddress& a, int i) { return (a.bytes()[i / 8] >> (7 - i % 8)) & 1; }

// Parses the block and tells whether it holds the address; false in ok when
// the entry is not a CIDR block.
inline bool referenceCidrContains(std::string_view entry, const net::IpAddress& address, bool& ok) {
  size_t slash = entry.find('/');
  std::string_view addressText = entry.substr(0, slash);
  bool v4Text = addressText.find(':') == std::string_view::npos;
  int prefix = 0;
  auto network = net::IpAddress::parse(addressText);
  ok = network && referenceDecimal(entry.substr(slash + 1), v4Text ? 32 : 128, prefix);
  if (!ok) return false;
  int bits = v4Text ? 96 + prefix : prefix;
  // The block's own address with the host bits cleared decides its family.
  net::IpAddress::Bytes masked{};
  for (int i = 0; i < bits; ++i)
    if (bitAt(*network, i)) masked[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  net::IpAddress block(masked);
  if (block.isV4() != address.isV4()) return false;
  for (int i = 0; i < bits; ++i)
    if (bitAt(block, i) != bitAt(address, i)) return false;
  return true;
}

inline Result<bool> linearIsListed(const std::vector<std::string>& entries,
                                   const net::IpAddress& address) {
  std::string text = address.toString();
  for (const std::string& entry : entries) {
    if (entry == text) return true;
    if (entry.find('/') != std::string::npos) {
      bool ok = false;
      bool inside = referenceCidrContains(entry, address, ok);
      if (!ok) return fail("invalid CIDR address: " + entry);
      if (inside) return true;
      continue;
    }
    if (entry.find(':') != std::string::npos) continue;
    if (entry.find('*') == std::string::npos) continue;
    auto patternParts = splitDots(entry);
    auto addressParts = splitDots(text);
    bool covers = true;
    for (size_t i = 0; i < patternParts.size() && covers; ++i) {
      if (patternParts[i] == "*") continue;
      covers = i < addressParts.size() && patternParts[i] == addressParts[i];
    }
    if (covers) return true;
  }
  return false;
}

}  // namespace ipsnare::blacklist::testing

// Strict CIDR and IPv4 text parsing for the matching rule.
#include "blacklist/cidr.hpp"

namespace ipsnare::blacklist {

std::optional<std::uint8_t> parseCanonicalOctet(std::string_view part) {
  if (part.empty() || part.size() > 3) return std::nullopt;
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::uint32_t> parseCanonicalV4(std::string_view text) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    auto octet = parseCanonicalOctet(text.substr(0, dot));
    if (!octet) return std::nullopt;
    value = value << 8 | *octet;
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return value;
}

namespace {

// Decimal digits only, at most `max`. Leading zeros are accepted ("/08" is
// 8): only the address part is held to the canonical form, and refusing a
// harmless prefix would end the process for as long as the entry stays.
std::optional<int> parsePrefix(std::string_view text, int max) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<CidrBlock> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addressText = text.substr(0, slash);
  bool v4Text = addressText.find(':') == std::string_view::npos;
  auto prefix = parsePrefix(text.substr(slash + 1), v4Text ? 32 : 128);
  if (!prefix) return std::nullopt;
  // IpAddress::parse takes dotted decimal without leading zeros or standard
  // IPv6 text, and refuses zones and brackets, which is the strictness wanted.
  auto address = net::IpAddress::parse(addressText);
  if (!address) return std::nullopt;
  int bits = v4Text ? 96 + *prefix : *prefix;
  return CidrBlock{maskAddress(*address, bits), bits};
}

net::IpAddress maskAddress(const net::IpAddress& address, int bits) {
  net::IpAddress::Bytes bytes = address.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int keep = bits - 8 * static_cast<int>(i);
    if (keep >= 8) continue;
    bytes[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(bytes[i] & (0xff << (8 - keep)));
  }
  return net::IpAddress(bytes);
}

}  // namespace ipsnare::blacklist

// Parsing and printing of IpAddress.
#include "net/ip_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace ipsnare::net {

IpAddress IpAddress::fromV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Bytes bytes{};
  bytes[10] = 0xff;
  bytes[11] = 0xff;
  bytes[12] = a;
  bytes[13] = b;
  bytes[14] = c;
  bytes[15] = d;
  return IpAddress(bytes);
}

IpAddress IpAddress::fromV4(std::uint32_t v) {
  return fromV4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a NUL-terminated string; longer texts are never addresses.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  if (text.find(':') == std::string_view::npos) {
    // glibc's inet_pton refuses leading zeros and short forms, as we want.
    std::uint8_t v4[4];
    if (inet_pton(AF_INET, buf, v4) != 1) return std::nullopt;
    return fromV4(v4[0], v4[1], v4[2], v4[3]);
  }
  Bytes bytes{};
  if (inet_pton(AF_INET6, buf, bytes.data()) != 1) return std::nullopt;
  return IpAddress(bytes);
}

bool IpAddress::isV4() const {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes_.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::uint32_t IpAddress::v4Value() const {
  return (std::uint32_t{bytes_[12]} << 24) | (std::uint32_t{bytes_[13]} << 16) |
         (std::uint32_t{bytes_[14]} << 8) | std::uint32_t{bytes_[15]};
}

std::array<std::uint8_t, 4> IpAddress::v4Bytes() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string IpAddress::toString() const {
  if (isV4()) {
    // Written for every trapped peer (log line, journal record): no
    // formatting library, and short enough for the string's own buffer.
    char buf[16];
    char* end = buf;
    for (std::size_t i = 12; i < 16; ++i) {
      end = std::to_chars(end, buf + sizeof buf, static_cast<unsigned>(bytes_[i])).ptr;
      if (i < 15) *end++ = '.';
    }
    return std::string(buf, end);
  }
  // RFC 5952 by hand: glibc prints some embedded-IPv4 forms (::a.b.c.d)
  // that the standard form writes in hex.
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;  // a single zero group is not compressed
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace ipsnare::net

size_t std::hash<ipsnare::net::IpAddress>::operator()(
    const ipsnare::net::IpAddress& a) const noexcept {
  const auto& b = a.bytes();
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  std::uint64_t h = hi * 0x9E3779B97F4A7C15ULL ^ (lo + 0x632BE59BD9B4E019ULL + (hi << 6));
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

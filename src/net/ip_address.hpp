// IpAddress: the 16-byte address value shared by every subsystem. IPv4
// addresses are held in IPv4-mapped form (::ffff:a.b.c.d).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ipsnare::net {

class IpAddress {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  IpAddress() = default;  // ::
  explicit IpAddress(const Bytes& bytes) : bytes_(bytes) {}

  static IpAddress fromV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // host byte order: 0x01020304 is 1.2.3.4
  static IpAddress fromV4(std::uint32_t value);

  // The standard text forms: dotted decimal (no leading zeros) or IPv6
  // notation. Brackets, zones, blanks and anything else fail.
  static std::optional<IpAddress> parse(std::string_view text);

  // True for IPv4-mapped addresses.
  bool isV4() const;
  // The IPv4 value in host byte order; only meaningful when isV4().
  std::uint32_t v4Value() const;
  std::array<std::uint8_t, 4> v4Bytes() const;

  const Bytes& bytes() const { return bytes_; }

  // Dotted decimal for IPv4 (mapped included), RFC 5952 form otherwise.
  std::string toString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace ipsnare::net

template <>
struct std::hash<ipsnare::net::IpAddress> {
  size_t operator()(const ipsnare::net::IpAddress& a) const noexcept;
};

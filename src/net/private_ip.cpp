// isPrivateIP: which peers are trapped and which are only warned about.
#include "net/private_ip.hpp"

namespace ipsnare::net {
namespace {

bool isPrivateV4(std::uint8_t a, std::uint8_t b) {
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace

bool isPrivateIP(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return isPrivateV4(ip[0], ip[1]);
  if (ip.size() != 16) return false;
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = ip[i] == 0;
  if (mapped) return isPrivateV4(ip[12], ip[13]);
  // Deliberately narrow: fd00::/16, not the whole unique-local block.
  return ip[0] == 0xfd && ip[1] == 0x00;
}

}  // namespace ipsnare::net

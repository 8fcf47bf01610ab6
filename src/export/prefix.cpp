// IPv4 prefix text, written straight into the output (a set may hold
// millions of them).
#include "export/prefix.hpp"

#include <charconv>

#include "blacklist/cidr.hpp"
#include "blacklist/entry_cover.hpp"

namespace ipsnare::exporter {

namespace {

void appendNumber(std::string& out, unsigned value) {
  char digits[4];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void appendAddress(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    appendNumber(out, (address >> shift) & 0xff);
    if (shift > 0) out += '.';
  }
}

void appendPrefix(std::string& out, const Prefix& prefix) {
  appendAddress(out, prefix.network);
  out += '/';
  appendNumber(out, static_cast<unsigned>(prefix.length));
}

std::string prefixText(const Prefix& prefix) {
  std::string text;
  appendPrefix(text, prefix);
  return text;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    const auto value = blacklist::parseCanonicalV4(text);
    if (!value) return std::nullopt;
    return Prefix{*value, 32};
  }
  // An IPv4 block only: IPv6 text (IPv4-mapped included) is no IPv4 prefix
  // an operator means here.
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  const auto block = blacklist::parseCidr(text);
  if (!block || !block->isV4()) return std::nullopt;
  return Prefix{block->network.v4Value(), block->v4Prefix()};
}

AddressRange rangeOf(const Prefix& prefix) {
  const std::uint32_t mask = blacklist::prefixMask(prefix.length);
  return {prefix.network & mask, prefix.network | ~mask};
}

}  // namespace ipsnare::exporter

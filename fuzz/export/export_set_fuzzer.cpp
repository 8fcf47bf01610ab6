// The exported set against the literal matching rule. The input's lines are
// the entries (a hostile list); the export either refuses them or gives
// sorted, disjoint prefixes that hold exactly the addresses the rule covers
// outside the always-open ranges: checked at the addresses the entries name
// (with "*" read as digits), at the edges of the prefixes, and at a few
// fixed addresses.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "blacklist/linear_reference.hpp"
#include "export/exported_set.hpp"
#include "export/safety_cut.hpp"

namespace {

using ipsnare::exporter::AddressRange;
using ipsnare::exporter::Prefix;
using ipsnare::exporter::rangeOf;
using ipsnare::net::IpAddress;

void addAddressesNamedBy(std::string text, std::vector<std::uint32_t>& out) {
  text = text.substr(0, text.find('/'));
  for (char digit : {'0', '1', '5'}) {
    std::string filled = text;
    for (char& c : filled)
      if (c == '*') c = digit;
    if (auto address = IpAddress::parse(filled); address && address->isV4())
      out.push_back(address->v4Value());
    if (text.find('*') == std::string::npos) break;
  }
}

bool inside(const Prefix& prefix, std::uint32_t address) {
  const AddressRange range = rangeOf(prefix);
  return range.first <= address && address <= range.last;
}

[[noreturn]] void differ(const char* what, std::uint32_t address) {
  std::fprintf(stderr, "%s at %s\n", what, IpAddress::fromV4(address).toString().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    entries.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  ipsnare::exporter::ExportRules rules;
  rules.expansion.allowWide = size % 2 == 0;
  // Small bounds keep each run fast; the refusal is the same code.
  rules.expansion.maxEntryPrefixes = 4096;
  rules.expansion.maxListPrefixes = 65536;
  const auto set = ipsnare::exporter::exportSet(entries, rules);
  if (!set) return 0;
  const std::vector<Prefix>& prefixes = set->prefixes;

  std::vector<std::uint32_t> addresses = {0x01020304, 0x0a000001, 0x7f000001,
                                          0xffffffff, 0,          0xcb007109};
  for (const auto& entry : entries) addAddressesNamedBy(entry, addresses);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const AddressRange range = rangeOf(prefixes[i]);
    if (range.first != prefixes[i].network) differ("host bits set", range.first);
    if (i > 0 && rangeOf(prefixes[i - 1]).last >= range.first)
      differ("prefixes out of order or overlapping", range.first);
    if (i % 16 == 0)
      addresses.insert(addresses.end(), {range.first - 1, range.first, range.last, range.last + 1});
  }
  for (const std::uint32_t address : addresses) {
    const auto listed =
        ipsnare::blacklist::testing::linearIsListed(entries, IpAddress::fromV4(address));
    // The export refuses every list with an invalid CIDR entry.
    if (!listed) differ("a list the rule fails on was exported", address);
    bool cut = false;
    for (const Prefix& open : ipsnare::exporter::alwaysOpen()) cut = cut || inside(open, address);
    bool inSet = false;
    for (const Prefix& prefix : prefixes) inSet = inSet || inside(prefix, address);
    if (inSet != (*listed && !cut)) differ("set and matching rule differ", address);
  }
  return 0;
}

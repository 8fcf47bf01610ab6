// The index against the literal linear scan. The input's lines are the
// entries; the addresses tried are those the entries name (with "*" read as
// digits) plus a few fixed ones, run as a merge that appends what is not
// covered.
#include <cstdio>
#include <cstdlib>

#include "blacklist/blacklist.hpp"
#include "blacklist/linear_reference.hpp"

namespace {

using ipsnare::net::IpAddress;

void addAddressesNamedBy(std::string text, std::vector<IpAddress>& out) {
  text = text.substr(0, text.find('/'));
  for (char digit : {'0', '1', '5'}) {
    std::string filled = text;
    for (char& c : filled)
      if (c == '*') c = digit;
    if (auto address = IpAddress::parse(filled)) out.push_back(*address);
    if (text.find('*') == std::string::npos) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    entries.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<IpAddress> addresses;
  for (const auto& entry : entries) addAddressesNamedBy(entry, addresses);
  for (const char* fixed : {"1.2.3.4", "10.0.0.1", "255.255.255.255", "0.0.0.0", "2001:db8::1"})
    addresses.push_back(*IpAddress::parse(fixed));

  ipsnare::blacklist::BlacklistIndex index(entries);
  for (const auto& address : addresses) {
    auto expected = ipsnare::blacklist::testing::linearIsListed(entries, address);
    auto actual = index.isListed(address);
    if (actual.ok() != expected.ok() || (expected.ok() && *actual != *expected) ||
        (!expected.ok() && actual.error() != expected.error())) {
      std::fprintf(stderr, "index and linear scan differ for %s\n", address.toString().c_str());
      std::abort();
    }
    if (expected.ok() && !*expected) {
      entries.push_back(address.toString());
      index.append(entries.back());
    }
  }
  return 0;
}

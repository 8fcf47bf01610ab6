// The nftables script.
#include <algorithm>

#include "export/set_writers.hpp"

namespace ipsnare::exporter {

bool isSetName(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !name.empty() && name.size() <= kMaxSetNameLength && letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) {
           return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::string writeNftScript(std::span<const Prefix> prefixes, std::string_view table,
                           std::string_view set) {
  const std::string target = "inet " + std::string(table) + " " + std::string(set);
  std::string out;
  out.reserve(256 + prefixes.size() * 20);
  out += "# Written by ipsnare export: " + std::to_string(prefixes.size()) +
         " prefixes. Load with nft -f.\n";
  out += "table inet " + std::string(table) + " {\n\tset " + std::string(set) +
         " {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t}\n}\n";
  out += "flush set " + target + "\n";
  // An empty element list does not parse: an empty set is the flush alone.
  if (prefixes.empty()) return out;
  // One statement for all elements: nft loads it faster than many.
  out += "add element " + target + " {\n";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    out += '\t';
    if (prefixes[i].length == 32)
      appendAddress(out, prefixes[i].network);
    else
      appendPrefix(out, prefixes[i]);
    out += i + 1 < prefixes.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

}  // namespace ipsnare::exporter

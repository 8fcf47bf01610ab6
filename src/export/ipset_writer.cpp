// The ipset restore script.
#include "export/expansion.hpp"
#include "export/set_writers.hpp"

namespace ipsnare::exporter {

// hash:net takes prefixes /1 to /32; the safety cut keeps 0.0.0.0/8 out,
// so no /0 ever comes here.
std::size_t ipsetMaxElements() { return kMaxListPrefixes; }

std::string writeIpsetScript(std::span<const Prefix> prefixes, std::string_view set) {
  const std::string live(set);
  const std::string next = live + "-new";
  // "-exist" makes create a no-op for a set that exists with the same
  // type and options, so every load must declare them the same way.
  const std::string options = " hash:net family inet hashsize 1024 maxelem " +
                              std::to_string(ipsetMaxElements()) + " -exist\n";
  std::string out;
  out.reserve(256 + prefixes.size() * (next.size() + 24));
  out += "create " + live + options;
  // A temporary set left by a load cut short is emptied and used again.
  out += "create " + next + options;
  out += "flush " + next + "\n";
  const std::string add = "add " + next + " ";
  for (const Prefix& prefix : prefixes) {
    out += add;
    appendPrefix(out, prefix);
    out += '\n';
  }
  out += "swap " + next + " " + live + "\n";
  out += "destroy " + next + "\n";
  return out;
}

}  // namespace ipsnare::exporter

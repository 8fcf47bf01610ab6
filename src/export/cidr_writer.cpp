// The plain list of prefixes.
#include "export/set_writers.hpp"

namespace ipsnare::exporter {

std::string writeCidrList(std::span<const Prefix> prefixes) {
  std::string out;
  out.reserve(prefixes.size() * 19);
  for (const Prefix& prefix : prefixes) {
    appendPrefix(out, prefix);
    out += '\n';
  }
  return out;
}

}  // namespace ipsnare::exporter

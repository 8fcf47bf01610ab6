// Fuzzes the listen-address parser: no crash, and whatever parses prints
// back to a text that parses to the same pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/listen_address.hpp"

using namespace ipsnare::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = parseListenAddress(text);
  if (!first) {
    if (first.error().empty()) std::abort();
    return 0;
  }
  if (text.empty()) return 0;

  std::string host = first->host;
  if (!first->zone.empty()) host += "%" + first->zone;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string again =
      host + ":" + (first->service.empty() ? std::to_string(first->port) : first->service);
  auto second = parseListenAddress(again);
  if (!second) std::abort();
  if (second->host != first->host || second->zone != first->zone || second->port != first->port ||
      second->service != first->service || second->ip != first->ip)
    std::abort();
  return 0;
}

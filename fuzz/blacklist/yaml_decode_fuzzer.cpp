// Decodes any bytes as a .yaml list; whatever decodes must survive an
// encode and decode unchanged.
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto entries = ipsnare::blacklist::decodeBlacklist("list.yaml", content);
  if (entries) ipsnare::blacklist::fuzzing::checkRoundTrip("list.yaml", *entries);
  return 0;
}

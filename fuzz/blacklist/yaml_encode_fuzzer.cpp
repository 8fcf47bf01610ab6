// Encodes arbitrary entries (any bytes, split at 0xFF 0x00 pairs so that
// single NUL and 0xFF bytes stay inside entries) as YAML and reads them back
// through both decoders.
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  const std::string_view separator("\xff\x00", 2);
  for (size_t start = 0;;) {
    size_t end = input.find(separator, start);
    entries.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
  ipsnare::blacklist::fuzzing::checkRoundTrip("list.yaml", entries);
  return 0;
}

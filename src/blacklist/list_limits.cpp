// The limits on a list file: the decoders' entry budget, the cheap bound on
// the entries, and the limits' texts.
#include <cstring>

#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

std::string EntryBudget::error() const {
  if (entries_ > kMaxListEntries)
    return "too many list entries: more than " + std::to_string(kMaxListEntries);
  std::string text = "list entries too large: more than " + std::to_string(maxBytes_) + " bytes";
  if (maxBytes_ < kMaxListDecodedBytes)
    text += ", " + std::to_string(kMaxYamlExpansion) + " times the file's size";
  return text;
}

std::size_t entryBound(std::string_view content, char a, char b) {
  // Sixteen bytes at a time; each lane counts to at most 255 before the
  // lanes are added up.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const unsigned char ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
  const char* data = content.data();
  std::size_t size = content.size(), at = 0, count = 1;
  while (size - at >= 16 * 255) {
    Bytes lanes = {};
    for (int round = 0; round < 255; ++round, at += 16) {
      Bytes chunk;
      std::memcpy(&chunk, data + at, 16);
      lanes -= reinterpret_cast<Bytes>((chunk == ua) | (chunk == ub));
    }
    for (int lane = 0; lane < 16; ++lane) count += lanes[lane];
  }
  for (; at < size; ++at) count += data[at] == a || data[at] == b;
  return count;
}

}  // namespace ipsnare::blacklist

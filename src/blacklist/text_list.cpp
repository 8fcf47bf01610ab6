// The plain text list: one entry a line, comment and blank lines dropped.
#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

Result<structuredBlacklist> decodeTextList(std::string_view content) {
  structuredBlacklist entries;
  for (size_t start = 0;;) {
    size_t end = content.find('\n', start);
    std::string_view line =
        content.substr(start, end == std::string_view::npos ? end : end - start);
    // Only spaces and "#" count as blank here: a line of a tab or a carriage
    // return alone is an entry.
    if (!line.starts_with('#') && line.find_first_not_of(" #") != std::string_view::npos)
      entries.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entries;
}

std::string encodeTextList(const structuredBlacklist& entries) {
  size_t size = 0;
  for (const auto& entry : entries) size += entry.size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i];
  }
  return out;
}

}  // namespace ipsnare::blacklist

// The plain text list: one entry a line, comment and blank lines dropped.
#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

namespace {

// Calls take(line) for each line that is an entry, in file order, until
// take answers false.
template <class Take>
void forEachEntryLine(std::string_view content, Take take) {
  for (size_t start = 0;;) {
    size_t end = content.find('\n', start);
    std::string_view line =
        content.substr(start, end == std::string_view::npos ? end : end - start);
    // Only spaces and "#" count as blank here: a line of a tab or a carriage
    // return alone is an entry.
    if (!line.starts_with('#') && line.find_first_not_of(" #") != std::string_view::npos &&
        !take(line))
      return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

Result<structuredBlacklist> decodeTextList(std::string_view content) {
  std::size_t bound = entryBound(content, '\n', '\n');
  if (bound > kMaxListEntries) {
    EntryBudget count;
    forEachEntryLine(content, [&](std::string_view line) { return count.take(line.size()); });
    if (count.over()) return fail(count.error());
    bound = count.entries();
  }
  structuredBlacklist entries;
  entries.reserve(listCapacity(bound));
  forEachEntryLine(content, [&](std::string_view line) {
    entries.emplace_back(line);
    return true;
  });
  return entries;
}

std::optional<std::string> encodeTextList(const structuredBlacklist& entries, std::size_t limit) {
  size_t size = 0;
  for (const auto& entry : entries) size += entry.size() + 1;
  if (size > limit + 1) return std::nullopt;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i];
  }
  return out;
}

}  // namespace ipsnare::blacklist

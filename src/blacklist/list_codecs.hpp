// The three list file codecs behind decodeBlacklist/encodeBlacklist.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "blacklist/blacklist.hpp"

namespace ipsnare::blacklist {

// Counts a decode's entries and their texts' bytes against the limits.
class EntryBudget {
 public:
  // maxBytes below kMaxListDecodedBytes is the YAML limit, a multiple of
  // the file's size.
  explicit EntryBudget(std::size_t maxBytes = kMaxListDecodedBytes) : maxBytes_(maxBytes) {}

  // Takes one more entry; false once the entries pass a limit.
  bool take(std::size_t bytes) {
    bytes_ += bytes;
    return ++entries_ <= kMaxListEntries && bytes_ <= maxBytes_;
  }
  bool over() const { return entries_ > kMaxListEntries || bytes_ > maxBytes_; }
  std::size_t entries() const { return entries_; }
  // The text of the limit passed.
  std::string error() const;

 private:
  std::size_t maxBytes_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

// One more than the number of bytes equal to a or b: with the bytes that
// each entry needs one of (a line feed, a comma), a bound on the entries
// that costs a fraction of a millisecond a megabyte. A decoder whose bound
// passes kMaxListEntries counts the entries exactly, without building them,
// before it builds any.
std::size_t entryBound(std::string_view content, char a, char b);

// What a decoder reserves for a list of at most bound entries.
inline std::size_t listCapacity(std::size_t bound) {
  return bound + (bound < kListAppendRoom ? bound : kListAppendRoom);
}

// The codecs. An encoder gives nothing when its output would pass limit
// bytes, and stops writing there.
Result<structuredBlacklist> decodeTextList(std::string_view content);
std::optional<std::string> encodeTextList(const structuredBlacklist& entries, std::size_t limit);

Result<structuredBlacklist> decodeJsonList(std::string_view content);
std::optional<std::string> encodeJsonList(const structuredBlacklist& entries, std::size_t limit);

Result<structuredBlacklist> decodeYamlList(std::string_view content);
// The two ways decodeYamlList reads: a quick reader for block sequences of
// simple one-line items and flow sequences of simple items, which declines
// everything else, and yaml-cpp's parser for the rest. They must agree
// wherever the quick one answers (a limit passed included).
std::optional<Result<structuredBlacklist>> decodeSimpleYamlList(std::string_view content);
Result<structuredBlacklist> decodeYamlListWithParser(std::string_view content);
std::optional<std::string> encodeYamlList(const structuredBlacklist& entries, std::size_t limit);

// How encodeYamlList writes one entry; exposed for the tests of its table.
enum class YamlScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal };
YamlScalarStyle yamlScalarStyle(std::string_view entry);

}  // namespace ipsnare::blacklist

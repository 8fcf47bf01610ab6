// Blacklist entries: the list file codecs and the matching rule.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.hpp"
#include "result/result.hpp"

namespace ipsnare::blacklist {

// The list-of-texts type of the JSON and YAML forms (and of the text form).
using structuredBlacklist = std::vector<std::string>;

// Limits on a list file, whose content is outside input. A real shared list
// has at most a few million entries of some 15 bytes; these lie well above
// that and keep what a cycle's decode, merge and encode need in memory
// bounded. decodeBlacklist refuses a list over a limit before it builds the
// entries; encodeBlacklist refuses to write a list that the decoder would
// refuse.
//
// The file's content (the git layer checks the blob's size against it
// before loading the blob).
inline constexpr std::size_t kMaxListFileBytes = std::size_t{128} << 20;
// Entries in the list.
inline constexpr std::size_t kMaxListEntries = 5'000'000;
// The entries' texts added up.
inline constexpr std::size_t kMaxListDecodedBytes = std::size_t{128} << 20;
// YAML aliases repeat a text without writing it again: the entries of a
// YAML list may hold at most this many times the file's size. Without
// aliases they hold at most 1.5 times (a "\L" escape gives 3 bytes).
inline constexpr std::size_t kMaxYamlExpansion = 4;
// yaml-cpp holds a flow sequence's tokens until the sequence ends, some 150
// bytes for each: it may read at most this far past the last node it gave.
// Flow lists of simple items (a JSON array of addresses) are read without
// it and have no such limit.
inline constexpr std::size_t kMaxYamlLookahead = std::size_t{256} << 10;

// The decoded list has room for this many appended entries before it moves
// (a cycle appends at most one queue's worth of addresses); pages of the
// room are not touched until it is used.
inline constexpr std::size_t kListAppendRoom = std::size_t{1} << 17;

// Chooses the format by the case-sensitive ending of fileName (".txt",
// ".json", ".yaml", ".yml"); fails with "Unsupported file extension".
Result<structuredBlacklist> decodeBlacklist(std::string_view fileName, std::string_view content);
Result<std::string> encodeBlacklist(std::string_view fileName, const structuredBlacklist& entries);

// Whether the file name's ending chooses a format, for start-up's check of
// the settings; and the endings as an operator reads them (".txt, .json,
// .yaml or .yml").
bool hasListFormat(std::string_view fileName);
std::string listFormatEndings();

// An index over one cycle's entries that answers exactly as the linear
// scan of the list would, including which invalid CIDR entry it would reach.
class BlacklistIndex {
 public:
  explicit BlacklistIndex(const structuredBlacklist& entries);
  ~BlacklistIndex();
  BlacklistIndex(BlacklistIndex&&) noexcept;
  BlacklistIndex& operator=(BlacklistIndex&&) noexcept;

  // Adds an entry at the end of the list (the merge appends addresses).
  void append(const std::string& entry);

  // True when some entry covers the address; an error "invalid CIDR address:
  // <entry>" when the linear scan would reach an invalid CIDR entry first.
  Result<bool> isListed(const net::IpAddress& address) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline Result<bool> isListed(const BlacklistIndex& index, const net::IpAddress& address) {
  return index.isListed(address);
}

}  // namespace ipsnare::blacklist

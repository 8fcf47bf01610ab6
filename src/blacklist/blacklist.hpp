// Blacklist entries: the list file codecs and the matching rule.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.hpp"
#include "result/result.hpp"

namespace ipsnare::blacklist {

// The list-of-texts type of the JSON and YAML forms (and of the text form).
using structuredBlacklist = std::vector<std::string>;

// Chooses the format by the case-sensitive ending of fileName (".txt",
// ".json", ".yaml", ".yml"); fails with "Unsupported file extension".
Result<structuredBlacklist> decodeBlacklist(std::string_view fileName, std::string_view content);
Result<std::string> encodeBlacklist(std::string_view fileName, const structuredBlacklist& entries);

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

// The PTR names in a raw DNS answer: bytes in, names out, nothing else (no
// channel, no socket, no log), so the one hand-written reader of network
// input can be tested and fuzzed on its own. Also the host-name rule every
// name must pass, and the per-address name set that caps what an answer,
// however large, can put into a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ipsnare::enrich {

// The most host names one address keeps, after duplicates are removed. A
// hostile reverse zone can answer thousands of valid names per address;
// whatever it sends, a report line stays a few kilobytes.
inline constexpr std::size_t kMaxHostNames = 10;

// Letters, digits, hyphen, underscore and dots; labels of 1 to 63 bytes; at
// most 253 bytes without the final dot. PTR answers are outside input and end
// up inside quotes in commit messages and log files.
bool isValidHostName(std::string_view name);

// The name as a report writes it: a name with a dot is absolute and ends in
// a dot; a name without any dot stays as written.
std::string absoluteHostName(std::string_view name);

// Distinct host names, compared as exact texts: names that differ only in
// letter case are two names, each kept as the resolver spelled it (a report
// shows what was answered). At most `limit` are kept, in the order offered;
// `omitted()` counts the further distinct names that were offered and left
// out.
class HostNameSet {
 public:
  explicit HostNameSet(std::size_t limit = kMaxHostNames) : limit_(limit) {}
  void offer(std::string_view name);
  const std::vector<std::string>& names() const { return names_; }
  std::size_t omitted() const { return seen_.size() - names_.size(); }
  std::size_t distinct() const { return seen_.size(); }
  std::vector<std::string> takeNames() { return std::move(names_); }

 private:
  std::size_t limit_;
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;  // kept or not
};

enum class AnswerStatus {
  Names,      // at least one PTR record answers the name (its names may all be invalid)
  NoData,     // no PTR record answers the name
  Malformed,  // the message is cut short or a name in it cannot be read
};

struct PtrAnswer {
  AnswerStatus status = AnswerStatus::Malformed;
  std::vector<std::string> names;  // valid, distinct, absolute, at most the limit, answer order
  std::size_t omitted = 0;         // further distinct valid names left out
};

// Reads the answer to the PTR query for `qname` (or for a name that a CNAME
// record of the answer makes it an alias of, as classless delegations do).
// Each PTR name is checked with isValidHostName: an invalid one is dropped
// and the others kept.
PtrAnswer parsePtrAnswer(std::span<const std::uint8_t> message, std::string_view qname,
                         std::size_t limit = kMaxHostNames);

}  // namespace ipsnare::enrich

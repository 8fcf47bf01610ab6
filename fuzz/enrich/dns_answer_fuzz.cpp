// Fuzzes the PTR answer reader with raw DNS messages: no crash, no read
// outside the message, and whatever it keeps obeys the host-name rule, the
// cap and the each-name-once rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <unordered_set>

#include "enrich/dns_answer.hpp"

using namespace ipsnare::enrich;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The seeds answer this name; a CNAME in the input can make others count.
  const PtrAnswer answer =
      parsePtrAnswer(std::span<const std::uint8_t>(data, size), "7.113.0.203.in-addr.arpa", 4);
  if (answer.status != AnswerStatus::Names && (!answer.names.empty() || answer.omitted != 0))
    std::abort();
  if (answer.names.size() > 4) std::abort();
  if (answer.omitted > 0 && answer.names.size() != 4) std::abort();
  std::unordered_set<std::string> seen;
  for (const auto& name : answer.names) {
    if (!isValidHostName(name) || name.back() != '.') std::abort();
    if (!seen.insert(name).second) std::abort();
  }
  return 0;
}

// The records file of an inbox commit: the records of one push, in the
// journal's line format, so a trap writes them as its journal holds them
// and the merger reads them back with the same codec. A commit's tree holds
// this one file; nothing else in an inbox is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"
#include "trap/queue_addr.hpp"

namespace ipsnare::inbox {

inline constexpr std::string_view kRecordsFile = "records";
inline constexpr std::string_view kRecordsHeader = "# ipsnare inbox records, format 1\n";

// A trap closes a file once it holds this much; a record's line is at most
// a few kilobytes, so no file it writes comes near the limit below.
inline constexpr std::size_t kRecordsFileTarget = 1u << 20;
// The merger reads no larger file: the inbox that holds one is skipped.
inline constexpr std::size_t kMaxRecordsFileBytes = 2u << 20;

// The take's records as the contents of the files of one push, oldest
// first: only the first record of each address (a later one of the same
// address adds nothing to the list, which adds an address once, for its
// first record), each file closed once it reaches the target size.
struct RecordsFiles {
  std::vector<std::string> files;
  std::size_t addresses = 0;  // records in them, one per address
};
RecordsFiles recordsFiles(const std::vector<trap::QueueAddr>& records);

// The records of a file, in its order. Empty lines and lines starting
// with "#" are comments. A line that is not a record, or a record no listener would
// have queued (not a public IPv4 peer), fails the whole file: the error
// names the line's number.
Result<std::vector<trap::QueueAddr>> readRecordsFile(std::string_view content);

}  // namespace ipsnare::inbox

// The journal's line codec: one queued record as one text line and back,
// the rule a record read back must pass, and the cutting of a file's bytes
// into lines. Pure: no file, no clock, no log, so that whatever a journal
// file holds can be fuzzed through the same code a restore runs.
//
// Format (each segment): UTF-8 text, one record a line:
//   <nanoseconds since 1970-01-01 UTC> SP <address> SP <server> LF
// where <server> is the listen address as configured with every byte below
// 0x21, "%" and every byte from 0x7f written as "%XX". Lines starting with
// "#" are comments (the first line names the format).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "trap/queue_addr.hpp"

namespace ipsnare::trap {

inline constexpr std::string_view kJournalHeader = "# ipsnare pending queue, format 1\n";

// One record's line, and back (nothing for a line that is not one).
std::string journalLine(const QueueAddr& record);
std::optional<QueueAddr> parseJournalLine(std::string_view line);

// A line that holds no record and is no damage: empty, or a comment.
bool isJournalComment(std::string_view line);

// Whether a record read back could have been queued by a listener: an IPv4
// peer address outside the private ranges and those of this host and its
// link, and a listen address no longer than a listen element can be.
bool isRestorableRecord(const QueueAddr& record);

// Cuts bytes, fed in blocks of any size, into lines: each complete line
// goes to `line` without its LF; a line longer than any record's, and a
// last line without LF (cut short by the end of a process), count as
// damaged. Memory stays bounded by the longest record line.
class JournalLineSplitter {
 public:
  using OnLine = std::function<void(std::string_view)>;
  using OnDamaged = std::function<void()>;

  void feed(std::string_view block, const OnLine& line, const OnDamaged& damaged);
  // The end of the file.
  void finish(const OnDamaged& damaged);

 private:
  std::string pending_;  // the start of a line that continues in the next block
  bool overlong_ = false;
};

}  // namespace ipsnare::trap

// The journal's files: a segment ("<path>.<n>", n a decimal sequence
// number) with its open descriptor, the names of the segments a folder
// holds, and the lines of one file read through the line splitter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/unique_fd.hpp"
#include "trap/journal_line.hpp"

namespace ipsnare::trap {

struct JournalSegment {
  sys::UniqueFd fd;
  std::uint64_t number = 0;
  std::string path;
  std::uint64_t end = 0;  // bytes written, all of them whole lines
};

// "<path>.<number>".
std::string segmentPath(std::string_view journalPath, std::uint64_t number);

// The sequence number of a segment's file name "<base>.<n>", or nothing.
std::optional<std::uint64_t> segmentNumber(std::string_view name, std::string_view base);

// The folder of the journal at `journalPath` and its file name in it.
struct JournalPlace {
  std::string folder;
  std::string base;
};
JournalPlace journalPlace(std::string_view journalPath);

// The numbers of the segments the journal's folder holds now, in order,
// whatever made them; none when the folder cannot be read.
std::vector<std::uint64_t> segmentNumbersOnDisk(std::string_view journalPath);

// The lines of the file open at `fd`, read in blocks, as the splitter cuts
// them. Answers 0 or the errno of a failed read.
int forEachLine(int fd, const JournalLineSplitter::OnLine& line,
                const JournalLineSplitter::OnDamaged& damaged);

}  // namespace ipsnare::trap

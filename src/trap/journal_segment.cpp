// Names and reading of the journal's segment files.
#include "trap/journal_segment.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "sys/fd_io.hpp"

namespace ipsnare::trap {

// Maps segment numbers to file names and back, lists a folder's segments and streams one file's
// lines. A restore takes the sorted numbers, rebuilds each path and passes the opened file to
// forEachLine. No state is kept between calls.
std::string segmentPath(std::string_view journalPath, std::uint64_t number) {
  return std::string(journalPath) + "." + std::to_string(number);
}

std::optional<std::uint64_t> segmentNumber(std::string_view name, std::string_view base) {
  // At least one character must follow the dot; the size check also keeps the index in range.
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base ||
      name[base.size()] != '.')
    return std::nullopt;
  const std::string_view digits = name.substr(base.size() + 1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // For base "queue.journal", "queue.journal.12" gives 12; a suffix "12x" leaves a rest and is
  // refused.
  if (error != std::errc() || end != digits.data() + digits.size() || number == 0)
    return std::nullopt;
  return number;
}

JournalPlace journalPlace(std::string_view journalPath) {
  const std::filesystem::path configured(journalPath);
  return JournalPlace{configured.has_parent_path() ? configured.parent_path().string() : ".",
                      configured.filename().string()};
}

std::vector<std::uint64_t> segmentNumbersOnDisk(std::string_view journalPath) {
  const JournalPlace place = journalPlace(journalPath);
  std::vector<std::uint64_t> numbers;
  std::error_code ignored;
  for (std::filesystem::directory_iterator it(place.folder, ignored), end; !ignored && it != end;
       it.increment(ignored))
    if (auto number = segmentNumber(it->path().filename().string(), place.base))
      numbers.push_back(*number);
  // Directory order is unspecified, while restore reads oldest first and firstNumberAfter needs
  // sorted input: 9 before 10.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

int forEachLine(int fd, const JournalLineSplitter::OnLine& line,
                const JournalLineSplitter::OnDamaged& damaged) {
  std::vector<char> block(64 * 1024);
  JournalLineSplitter splitter;
  for (;;) {
    std::size_t got = 0;
    // A failed read skips finish, so a pending partial line is not counted as damaged; lines
    // already delivered stay delivered.
    if (const int error = sys::readSome(fd, block, got); error != 0) return error;
    if (got == 0) break;
    splitter.feed(std::string_view(block.data(), got), line, damaged);
  }
  splitter.finish(damaged);
  return 0;
}

}  // namespace ipsnare::trap

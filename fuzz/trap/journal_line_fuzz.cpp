// Fuzzes the journal's lines as a restore reads a journal file: the input
// is the file, cut into blocks whose size its first byte picks. No input
// crashes the reading; the lines do not depend on where the blocks end;
// every record that reads back is written as a line that reads back as the
// same record, and writing that again gives the same line (round trip).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "trap/journal_line.hpp"

using namespace ipsnare::trap;

namespace {

bool sameRecord(const QueueAddr& a, const QueueAddr& b) {
  return a.IP == b.IP && a.Time == b.Time && a.Server == b.Server;
}

void checkLine(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) std::abort();
  if (isJournalComment(line)) return;
  const auto record = parseJournalLine(line);
  if (!record) return;
  (void)isRestorableRecord(*record);
  const std::string written = journalLine(*record);
  if (written.empty() || written.back() != '\n') std::abort();
  const auto back = parseJournalLine(std::string_view(written).substr(0, written.size() - 1));
  if (!back || !sameRecord(*back, *record)) std::abort();
  if (journalLine(*back) != written) std::abort();
}

// The lines (and a marker for each damaged one) the splitter makes of
// `text` fed in blocks of `blockSize`.
std::vector<std::string> split(std::string_view text, std::size_t blockSize) {
  std::vector<std::string> out;
  JournalLineSplitter splitter;
  const auto line = [&out](std::string_view l) {
    checkLine(l);
    out.emplace_back(l);
  };
  const auto damaged = [&out] { out.emplace_back("\n"); };  // no line holds a LF
  for (std::size_t at = 0; at < text.size(); at += blockSize)
    splitter.feed(text.substr(at, blockSize), line, damaged);
  splitter.finish(damaged);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t blockSize = 1 + data[0] % 97;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (split(text, blockSize) != split(text, text.size() + 1)) std::abort();
  return 0;
}

// The records file's codec: the journal's line codec, a header, a size cap.
#include "inbox/inbox_records.hpp"

#include <unordered_set>

#include "trap/journal_line.hpp"

namespace ipsnare::inbox {

// The first record of an address wins; later ones are neither written nor counted. No records give
// no files.
RecordsFiles recordsFiles(const std::vector<trap::QueueAddr>& records) {
  RecordsFiles out;
  std::vector<std::string>& files = out.files;
  std::unordered_set<net::IpAddress> seen;
  std::string file;
  for (const trap::QueueAddr& record : records) {
    if (!seen.insert(record.IP).second) continue;
    ++out.addresses;
    if (file.empty()) file = kRecordsHeader;
    file += trap::journalLine(record);
    // Tested after the append, so a record's line is never split and a file may pass the target by
    // less than one line.
    if (file.size() >= kRecordsFileTarget) {
      files.push_back(std::move(file));
      // A moved-from string has no specified content, and the header test above needs it empty to
      // start the next file.
      file.clear();
    }
  }
  if (!file.empty()) files.push_back(std::move(file));
  return out;
}

Result<std::vector<trap::QueueAddr>> readRecordsFile(std::string_view content) {
  if (content.size() > kMaxRecordsFileBytes)
    return fail("the records file holds more than " + std::to_string(kMaxRecordsFileBytes) +
                " bytes");
  std::vector<trap::QueueAddr> records;
  std::size_t number = 0;
  while (!content.empty()) {
    ++number;
    const auto end = content.find('\n');
    // A last line cut short is refused even if what is left of it would parse.
    if (end == std::string_view::npos)
      return fail("line " + std::to_string(number) + " of the records file has no line feed");
    const std::string_view line = content.substr(0, end);
    content.remove_prefix(end + 1);
    if (trap::isJournalComment(line)) continue;
    auto record = trap::parseJournalLine(line);
    // One bad line fails the whole file, so a caller never gets part of its records.
    if (!record || !trap::isRestorableRecord(*record))
      return fail("line " + std::to_string(number) + " of the records file is no record");
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace ipsnare::inbox

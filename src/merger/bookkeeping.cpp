// The bookkeeping file's codec.
#include "merger/bookkeeping.hpp"

#include <charconv>
#include <vector>

#include "git/ref_steps.hpp"
#include "inbox/inbox_name.hpp"

namespace ipsnare::merger {

namespace {

// The whole text must be consumed: "12" reads, while "12x", " 12", "+12" and a value too large for
// T do not.
template <class T>
bool number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string bookkeepingRef(std::string_view listBranch) {
  return "refs/heads/ipsnare-merged/" + std::string(listBranch);
}

std::string formatBookkeeping(const Bookkeeping& bookkeeping) {
  std::string text(kBookkeepingHeader);
  // The map iterates in name order, so equal bookkeeping gives identical bytes.
  for (const auto& [name, merged] : bookkeeping)
    text += name + " " + merged.commit + " " + std::to_string(merged.sinceReset) + " " +
            std::to_string(merged.since) + "\n";
  return text;
}

ReadBookkeeping readBookkeeping(std::string_view content) {
  ReadBookkeeping read;
  // Refused before any parsing; the single skip stands for the whole content.
  if (content.size() > kMaxBookkeepingBytes) {
    read.skipped = 1;
    return read;
  }
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> fields;
    // Splits at every single space, so a doubled or trailing one adds an empty field.
    for (std::string_view rest = line;;) {
      const auto space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    MergedInbox merged;
    // The count is tested first because the other tests index the fields. A last line without its
    // LF is refused even when its fields parse: cut short, a time of 1700000000 could read as 17.
    if (fields.size() != 4 || !inbox::checkInboxName(fields[0]) || !git::isObjectId(fields[1]) ||
        !number(fields[2], merged.sinceReset) || !number(fields[3], merged.since) ||
        end == std::string_view::npos) {
      ++read.skipped;
      continue;
    }
    merged.commit = std::string(fields[1]);
    // When a name appears twice, its last valid line wins.
    read.inboxes.insert_or_assign(std::string(fields[0]), std::move(merged));
  }
  return read;
}

}  // namespace ipsnare::merger

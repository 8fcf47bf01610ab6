// The list update's steps, each a value or an error.
#include "repo/list_update.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "log/log.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::repo {

namespace {

// A list file above this size is followed by a malloc_trim once decoded.
constexpr std::size_t kTrimAfterDecodingAbove = std::size_t{1} << 20;

std::string prefixOf(const std::vector<std::string>& components, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count && i < components.size(); ++i) {
    if (!path.empty()) path += '/';
    path += components[i];
  }
  return path;
}

// Whether one path lies inside the other, as a file of it would.
bool isProperPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  return prefix.size() < path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// How the tip's tree keeps the day's lines out: what stands at the path
// inside the working copy where the day's file or one of its folders
// belongs. The text is also kept in `leftOut`.
git::PathRefusal dayLogRefusal(const std::vector<std::string>& components,
                               std::optional<std::string>& leftOut) {
  return [&components, &leftOut](std::size_t depth, const std::string& mode) {
    const std::string at = std::string(kWorkingCopyFolder) + "/" + prefixOf(components, depth + 1);
    const bool last = depth + 1 == components.size();
    std::string why;
    if (mode == "120000")
      why = at + " is a symbolic link";
    else if (mode == "160000")
      why = at + " is a submodule";
    else if (mode == "040000" && last)
      why = at + " is a folder";
    else if (git::isRegularFile(mode) && !last)
      why = at + " is a file, not a folder";
    else
      why = at + " is " + git::modeName(mode);
    leftOut = why;
    return why;
  };
}

// The day's file in the tip's tree.
struct DayFileAtTip {
  std::string content;                 // empty for a new file
  std::optional<std::string> leftOut;  // why the lines cannot be appended to it
};

// The day's file where the tree holds one, to append `adding` bytes of
// lines to; what the tree holds in its place, or a file those lines would
// take past the size limit, is told in `leftOut`. A failure of git itself
// is a failure.
Result<DayFileAtTip> readDayFile(const git::Engine& engine, budget::CycleBudget& budget,
                                 const git::ObjectId& tree, const DayLogPath& day,
                                 std::size_t adding) {
  DayFileAtTip atTip;
  const auto refuse = dayLogRefusal(day.components, atTip.leftOut);
  const auto entry = engine.entryAt(budget, tree, day.components, refuse);
  if (!entry) {
    if (atTip.leftOut) return atTip;
    return entry.failure();
  }
  const std::string file = std::string(kWorkingCopyFolder) + "/" + day.staged;
  std::size_t size = 0;
  if (!entry->mode.empty()) {
    if (!git::isRegularFile(entry->mode)) {
      refuse(day.components.size() - 1, entry->mode);
      return atTip;
    }
    // The mode is the pusher's word; git stores a file's mode on a tree.
    const auto header = engine.objectHeader(budget, entry->id);
    if (!header) return header.failure();
    if (header->type != "blob") {
      atTip.leftOut = file + " is a " + header->type + " object under the file mode " + entry->mode;
      return atTip;
    }
    size = header->size;
  }
  if (size > kMaxDayFileBytes || adding > kMaxDayFileBytes - size) {
    atTip.leftOut = file + " holds " + std::to_string(size) + " bytes; this update's " +
                    std::to_string(adding) + " more would pass the limit of " +
                    std::to_string(kMaxDayFileBytes);
    return atTip;
  }
  if (entry->mode.empty()) return atTip;
  auto content = engine.readBlob(budget, entry->id, kMaxDayFileBytes);
  if (!content) return content.failure();
  atTip.content = std::move(content).value();
  return atTip;
}

}  // namespace

Result<TreeFile> readTreeFile(const git::Engine& engine, budget::CycleBudget& budget,
                              const git::ObjectId& tree, const std::vector<std::string>& components,
                              const std::string& path, bool mayBeMissing,
                              const git::PathRefusal& refuse) {
  const auto problem = [](ListProblem kind, std::string detail) {
    return TreeFile{std::nullopt, FileProblem{kind, std::move(detail)}};
  };
  // The engine fails with the refusal's text; kept here, it tells a path
  // the tree blocks from a failure of git.
  std::optional<std::string> refused;
  const auto noting = [&](std::size_t depth, const std::string& mode) {
    refused = refuse(depth, mode);
    return *refused;
  };
  auto entry = engine.entryAt(budget, tree, components, noting);
  if (!entry) {
    if (refused) return problem(ListProblem::NotRegular, *refused);
    return entry.failure();
  }
  if (entry->mode.empty()) {
    if (mayBeMissing) return TreeFile{};
    return problem(ListProblem::Missing,
                   "the path '" + path + "' does not exist in the tree of the branch tip");
  }
  if (!git::isRegularFile(entry->mode))
    return problem(ListProblem::NotRegular, refuse(components.size() - 1, entry->mode));
  const auto size = engine.blobSize(budget, entry->id);
  if (!size) return size.failure();
  if (*size > blacklist::kMaxListFileBytes)
    return problem(ListProblem::TooLarge, "the path '" + path + "' holds " + std::to_string(*size) +
                                              " bytes, more than the limit of " +
                                              std::to_string(blacklist::kMaxListFileBytes));
  auto content = engine.readBlob(budget, entry->id, blacklist::kMaxListFileBytes);
  if (!content) return content.failure();
  return TreeFile{std::move(content).value(), std::nullopt};
}

Result<TreeFile> readListFile(const git::Engine& engine, budget::CycleBudget& budget,
                              const git::ObjectId& tree, const std::string& repoFile) {
  const auto components = componentsInside("REPO_FILE", repoFile);
  if (!components)
    return TreeFile{std::nullopt, FileProblem{ListProblem::PathRefused, components.error()}};
  if (components->empty())
    return TreeFile{std::nullopt,
                    FileProblem{ListProblem::NotRegular,
                                "the path '" + repoFile + "' is the repository's root folder"}};
  const auto refuse = [&](std::size_t depth, const std::string& mode) {
    const bool last = depth + 1 == components->size();
    return "the path '" + (last ? repoFile : prefixOf(*components, depth + 1)) + "' is " +
           git::modeName(mode) + (last ? ", not a regular file" : ", not a folder");
  };
  return readTreeFile(engine, budget, tree, *components, repoFile, false, refuse);
}

Result<blacklist::structuredBlacklist> decodeList(const std::string& repoFile,
                                                  const std::string& content) {
  auto entries = blacklist::decodeBlacklist(repoFile, content);
  // Decoding a large list (through yaml-cpp above all, some 40 bytes an
  // item) leaves freed memory between the entries: handed back now, it does
  // not add to the cycle's peak while the merge and the encoding allocate.
  if (content.size() > kTrimAfterDecodingAbove) ::malloc_trim(0);
  return entries;
}

Result<MergedBatch> mergeRecordsUpTo(blacklist::structuredBlacklist& entries,
                                     std::span<const trap::QueueAddr> records,
                                     std::size_t maxAdded) {
  blacklist::BlacklistIndex index(entries);
  MergedBatch batch;
  for (; batch.merged < records.size(); ++batch.merged) {
    const trap::QueueAddr& record = records[batch.merged];
    const auto listed = blacklist::isListed(index, record.IP);
    if (!listed) return listed.failure();
    if (*listed) continue;
    if (batch.added.size() == maxAdded) break;
    std::string text = record.IP.toString();
    index.append(text);
    entries.push_back(std::move(text));
    batch.added.push_back(batch.merged);
  }
  return batch;
}

Result<std::vector<std::size_t>> mergeRecords(blacklist::structuredBlacklist& entries,
                                              const std::vector<trap::QueueAddr>& records) {
  auto batch = mergeRecordsUpTo(entries, records, SIZE_MAX);
  if (!batch) return batch.failure();
  return std::move(batch->added);
}

void lookUpMissingFacts(const Enrichment& enrichment, budget::CycleBudget& budget,
                        std::chrono::milliseconds reserve, TakenRecords& taken,
                        const std::vector<std::size_t>& added) {
  std::vector<std::size_t> missing;
  std::vector<net::IpAddress> addresses;
  for (const std::size_t i : added) {
    if (taken.facts[i]) continue;
    missing.push_back(i);
    addresses.push_back(taken.records[i].IP);
  }
  budget::CycleBudget lookups = budget.narrowed(budget.deadline() - reserve);
  auto found = lookupAddressFacts(enrichment, addresses, lookups);
  for (std::size_t k = 0; k < missing.size(); ++k) taken.facts[missing[k]] = std::move(found[k]);
}

Reports buildReports(const TakenRecords& taken, const std::vector<std::size_t>& added,
                     std::size_t maxBytes) {
  Reports reports;
  std::string lines;
  for (const std::size_t i : added) {
    std::string commitLine = commitReportLine(taken.records[i], *taken.facts[i]);
    std::string dayLine = dayLogReportLine(taken.records[i], *taken.facts[i]);
    const std::size_t bytes = commitLine.size() + dayLine.size();
    if (reports.reported > 0 && lines.size() + reports.dayLog.size() + bytes > maxBytes) break;
    lines += commitLine;
    reports.dayLog += dayLine;
    ++reports.reported;
  }
  reports.message = log::formatMessage("Add %d new addresses\n-------------------------------\n",
                                       reports.reported) +
                    lines;
  return reports;
}

git::PathRefusal writeRefusal(const std::string& written,
                              const std::vector<std::string>& components) {
  return [written, components](std::size_t depth, const std::string& mode) {
    const std::string at = std::string(kWorkingCopyFolder) + "/" + prefixOf(components, depth + 1);
    const bool last = depth + 1 == components.size();
    if (mode == "120000") return "refusing to write " + written + ": " + at + " is a symbolic link";
    if (mode == "040000" && last) return sys::callFailure("open", written, EISDIR);
    if (mode == "160000") return "refusing to write " + written + ": " + at + " is a submodule";
    return sys::callFailure("open", written, ENOTDIR);
  };
}

Result<NextTree> buildListTree(const git::Engine& engine, budget::CycleBudget& budget,
                               const ListAtTip& list, const std::string& listBytes,
                               const ListPaths& paths, const std::string& dayLog,
                               const CalendarDay& today) {
  // Checked at start-up already; refused again before anything is written,
  // as whatever could lead out of the working copy is.
  if (!paths.logDir.empty())
    if (const auto checked = checkLogDir(paths.logDir); !checked) return checked.failure();
  log::logMessage(log::LogLevel::Debug, "Writing to file");
  const auto listComponents = componentsInside("REPO_FILE", paths.repoFile);
  if (!listComponents) return listComponents.failure();
  const auto listBlob = engine.writeBlob(budget, listBytes);
  if (!listBlob) return listBlob.failure();
  std::vector<git::FileChange> changes;
  changes.push_back(
      {*listComponents, *listBlob,
       writeRefusal(std::string(kWorkingCopyFolder) + "/" + paths.repoFile, *listComponents)});
  NextTree next;
  if (!paths.logDir.empty()) {
    auto day = dayLogPath(paths.logDir, today);
    if (!day) return day.failure();
    const auto& dayComponents = day->components;
    const auto refuse = writeRefusal(day->written, dayComponents);
    // Settings whose day file lies inside the list file, or holds it, can
    // never be appended to, whatever the tree: refused as the write would
    // refuse them. A day file that is the list itself goes on from the list
    // just built.
    if (isProperPrefix(*listComponents, dayComponents))
      return fail(refuse(listComponents->size() - 1, "100644"));
    if (isProperPrefix(dayComponents, *listComponents))
      return fail(refuse(dayComponents.size() - 1, "040000"));
    std::optional<std::string> content;
    if (dayComponents == *listComponents) {
      content = listBytes;
    } else {
      auto atTip = readDayFile(engine, budget, list.tree, *day, dayLog.size());
      if (!atTip) return atTip.failure();
      if (atTip->leftOut) {
        log::logFormatted(log::LogLevel::Warning,
                          "Not appending to the day file %s: %s; the list goes without the day's "
                          "lines",
                          day->written, *atTip->leftOut);
        next.dayLeftOut = std::move(atTip->leftOut);
      } else {
        content = std::move(atTip->content);
      }
    }
    if (content) {
      next.day = std::move(day).value();
      next.dayContent = std::move(*content) + dayLog;
      const auto dayBlob = engine.writeBlob(budget, next.dayContent);
      if (!dayBlob) return dayBlob.failure();
      changes.push_back({next.day->components, *dayBlob, refuse});
    }
  }
  auto tree = engine.changeTree(budget, list.tree, changes);
  if (!tree) return tree.failure();
  next.tree = std::move(tree).value();
  return next;
}

Result<git::ObjectId> commitList(const git::Engine& engine, budget::CycleBudget& budget,
                                 const std::string& branch, const ListAtTip& list,
                                 const git::ObjectId& tree, const std::string& message) {
  return engine.commit(budget, branch, tree, list.base, message, kRobotName, kRobotEmail);
}

}  // namespace ipsnare::repo

// The list update's steps, each a value or an error.
#include "repo/list_update.hpp"

#include <malloc.h>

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

}  // namespace

Result<std::optional<std::string>> readTreeFile(const git::Engine& engine,
                                                budget::CycleBudget& budget,
                                                const git::ObjectId& tree,
                                                const std::vector<std::string>& components,
                                                const std::string& path, bool mayBeMissing,
                                                const git::PathRefusal& refuse) {
  auto entry = engine.entryAt(budget, tree, components, refuse);
  if (!entry) return entry.failure();
  if (entry->mode.empty()) {
    if (mayBeMissing) return std::optional<std::string>();
    return fail("the path '" + path + "' does not exist in the tree of the branch tip");
  }
  if (!git::isRegularFile(entry->mode)) return fail(refuse(components.size() - 1, entry->mode));
  const auto size = engine.blobSize(budget, entry->id);
  if (!size) return size.failure();
  if (*size > blacklist::kMaxListFileBytes)
    return fail("the path '" + path + "' holds " + std::to_string(*size) +
                " bytes, more than the limit of " + std::to_string(blacklist::kMaxListFileBytes));
  auto content = engine.readBlob(budget, entry->id, blacklist::kMaxListFileBytes);
  if (!content) return content.failure();
  return std::optional<std::string>(std::move(content).value());
}

Result<std::string> readListFile(const git::Engine& engine, budget::CycleBudget& budget,
                                 const git::ObjectId& tree, const std::string& repoFile) {
  const auto components = componentsInside("REPO_FILE", repoFile);
  if (!components) return components.failure();
  const auto refuse = [&](std::size_t depth, const std::string& mode) {
    const bool last = depth + 1 == components->size();
    return "the path '" + (last ? repoFile : prefixOf(*components, depth + 1)) + "' is " +
           git::modeName(mode) + (last ? ", not a regular file" : ", not a folder");
  };
  auto content = readTreeFile(engine, budget, tree, *components, repoFile, false, refuse);
  if (!content) return content.failure();
  return std::move(*std::move(content).value());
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

Result<std::vector<std::size_t>> mergeRecords(blacklist::structuredBlacklist& entries,
                                              const std::vector<trap::QueueAddr>& records) {
  blacklist::BlacklistIndex index(entries);
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto listed = blacklist::isListed(index, records[i].IP);
    if (!listed) return listed.failure();
    if (*listed) continue;
    std::string text = records[i].IP.toString();
    index.append(text);
    entries.push_back(std::move(text));
    added.push_back(i);
  }
  return added;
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

Reports buildReports(const TakenRecords& taken, const std::vector<std::size_t>& added) {
  Reports reports;
  reports.message =
      log::formatMessage("Add %d new addresses\n-------------------------------\n", added.size());
  for (const std::size_t i : added) {
    reports.message += commitReportLine(taken.records[i], *taken.facts[i]);
    reports.dayLog += dayLogReportLine(taken.records[i], *taken.facts[i]);
  }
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
                               const ListAtTip& list, const ListPaths& paths,
                               const std::string& dayLog, const CalendarDay& today) {
  NextTree next;
  auto bytes = blacklist::encodeBlacklist(paths.repoFile, list.entries);
  if (!bytes) return bytes.failure();
  next.listBytes = std::move(bytes).value();
  // Checked at start-up already; refused again before anything is written,
  // as whatever could lead out of the working copy is.
  if (!paths.logDir.empty())
    if (const auto checked = checkLogDir(paths.logDir); !checked) return checked.failure();
  log::logMessage(log::LogLevel::Debug, "Writing to file");
  const auto listComponents = componentsInside("REPO_FILE", paths.repoFile);
  if (!listComponents) return listComponents.failure();
  const auto listBlob = engine.writeBlob(budget, next.listBytes);
  if (!listBlob) return listBlob.failure();
  std::vector<git::FileChange> changes;
  changes.push_back(
      {*listComponents, *listBlob,
       writeRefusal(std::string(kWorkingCopyFolder) + "/" + paths.repoFile, *listComponents)});
  if (!paths.logDir.empty()) {
    auto day = dayLogPath(paths.logDir, today);
    if (!day) return day.failure();
    next.day = std::move(day).value();
    // Looked up in the tip's tree, where the list already stands as a file:
    // day folders that cross it are refused as the write would refuse them.
    // A day file that is the list itself goes on from the list just built.
    const auto refuse = writeRefusal(next.day->written, next.day->components);
    if (next.day->components == *listComponents) {
      next.dayContent = next.listBytes;
    } else {
      auto content = readTreeFile(engine, budget, list.tree, next.day->components,
                                  next.day->written, true, refuse);
      if (!content) return content.failure();
      next.dayContent = std::move(content).value().value_or(std::string());
    }
    next.dayContent += dayLog;
    const auto dayBlob = engine.writeBlob(budget, next.dayContent);
    if (!dayBlob) return dayBlob.failure();
    changes.push_back({next.day->components, *dayBlob, refuse});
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

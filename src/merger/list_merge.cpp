// The list's side of a round.
#include "merger/list_merge.hpp"

#include <optional>

#include "blacklist/blacklist.hpp"
#include "log/log.hpp"
#include "repo/working_copy.hpp"

namespace ipsnare::merger {

namespace {

using log::LogLevel;

// The regular file at the path in the tree, whole within the list's limit;
// nothing when the path ends at a missing name.
Result<std::optional<std::string>> readFileAt(const git::Engine& engine,
                                              budget::CycleBudget& budget,
                                              const git::ObjectId& tree,
                                              const std::vector<std::string>& components,
                                              const std::string& path) {
  std::string refused;
  const auto refuse = [&](std::size_t, const std::string& mode) {
    refused = "the path '" + path + "' is " + git::modeName(mode) + " on the way";
    return refused;
  };
  auto entry = engine.entryAt(budget, tree, components, refuse);
  if (!entry) return entry.failure();
  if (entry->mode.empty()) return std::optional<std::string>();
  if (!git::isRegularFile(entry->mode))
    return fail("the path '" + path + "' is " + git::modeName(entry->mode) +
                ", not a regular file");
  auto size = engine.blobSize(budget, entry->id);
  if (!size) return size.failure();
  if (*size > blacklist::kMaxListFileBytes)
    return fail("the path '" + path + "' holds " + std::to_string(*size) +
                " bytes, more than the limit of " + std::to_string(blacklist::kMaxListFileBytes));
  auto content = engine.readBlob(budget, entry->id, blacklist::kMaxListFileBytes);
  if (!content) return content.failure();
  return std::optional<std::string>(std::move(*content));
}

git::PathRefusal refusal(const std::string& path) {
  return [path](std::size_t, const std::string& mode) {
    return "the path '" + path + "' meets " + git::modeName(mode);
  };
}

}  // namespace

Result<ListMerge> mergeIntoList(const ListContext& context, budget::CycleBudget& budget,
                                const git::ObjectId& tip,
                                const std::vector<trap::QueueAddr>& records) {
  const repo::UpdateSettings& s = context.settings;
  const git::Engine& engine = context.engine;
  ListMerge merge;
  auto components = repo::componentsInside("REPO_FILE", s.repoFile);
  if (!components) return components.failure();
  auto tree = engine.treeOf(budget, tip);
  if (!tree) return tree.failure();
  auto content = readFileAt(engine, budget, *tree, *components, s.repoFile);
  if (!content) return content.failure();
  if (!*content)
    return fail("the path '" + s.repoFile + "' does not exist in the tree of the branch tip");
  auto entries = blacklist::decodeBlacklist(s.repoFile, **content);
  if (!entries) return entries.failure();
  content->reset();

  // Every address no entry covers, for its first record, in order.
  std::vector<std::size_t> added;
  {
    blacklist::BlacklistIndex index(*entries);
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto listed = blacklist::isListed(index, records[i].IP);
      if (!listed) return listed.failure();
      if (*listed) continue;
      std::string text = records[i].IP.toString();
      index.append(text);
      entries->push_back(std::move(text));
      added.push_back(i);
    }
  }
  merge.entries = entries->size();
  if (added.empty()) {
    log::logMessage(LogLevel::Info, "No new addresses to add");
    return merge;
  }
  log::logFormatted(LogLevel::Info, "Added %d new addresses", added.size());

  std::vector<net::IpAddress> addresses;
  for (const std::size_t i : added) addresses.push_back(records[i].IP);
  budget::CycleBudget lookups = budget.narrowed(budget.deadline() - context.lookupReserve);
  const std::vector<repo::AddressFacts> facts =
      repo::lookupAddressFacts(context.enrichment, addresses, lookups);
  budget.alive();
  std::string message =
      log::formatMessage("Add %d new addresses\n-------------------------------\n", added.size());
  std::string dayLog;
  for (std::size_t k = 0; k < added.size(); ++k) {
    message += repo::commitReportLine(records[added[k]], facts[k]);
    dayLog += repo::dayLogReportLine(records[added[k]], facts[k]);
  }

  auto bytes = blacklist::encodeBlacklist(s.repoFile, *entries);
  if (!bytes) return bytes.failure();
  log::logMessage(LogLevel::Debug, "Writing to file");
  auto listBlob = engine.writeBlob(budget, *bytes);
  if (!listBlob) return listBlob.failure();
  std::vector<git::FileChange> changes{{*components, *listBlob, refusal(s.repoFile)}};
  if (!s.logDir.empty()) {
    auto day = repo::dayLogPath(s.logDir, repo::localToday());
    if (!day) return day.failure();
    auto before = readFileAt(engine, budget, *tree, day->components, day->staged);
    if (!before) return before.failure();
    auto dayBlob = engine.writeBlob(budget, before->value_or("") + dayLog);
    if (!dayBlob) return dayBlob.failure();
    changes.push_back({day->components, *dayBlob, refusal(day->staged)});
  }
  auto next = engine.changeTree(budget, *tree, changes);
  if (!next) return next.failure();
  log::logMessage(LogLevel::Debug, "Committing the changes");
  auto commit =
      engine.commit(budget, s.branch, *next, tip, message, repo::kRobotName, repo::kRobotEmail);
  if (!commit) return commit.failure();
  merge.commit = *commit;
  merge.added = added.size();
  return merge;
}

}  // namespace ipsnare::merger

// The list's side of a round, made of the list update's steps.
#include "merger/list_merge.hpp"

#include "blacklist/blacklist.hpp"
#include "log/log.hpp"
#include "repo/list_update.hpp"

namespace ipsnare::merger {

// Builds at most one commit on top of `tip`: the list file is read and decoded, the records are
// merged into its entries, facts are looked up for the added ones, and the encoded file and the
// day's log go into a new tree. Each step needs the result of the one before it, and a failure
// returns at once, so no commit is made from a half-built list.
Result<ListMerge> mergeIntoList(const ListContext& context, budget::CycleBudget& budget,
                                const git::ObjectId& tip,
                                const std::vector<trap::QueueAddr>& records) {
  using log::LogLevel;
  const repo::UpdateSettings& s = context.settings;
  const git::Engine& engine = context.engine;
  repo::ListAtTip list;
  list.base = tip;
  auto tree = engine.treeOf(budget, tip);
  if (!tree) return tree.failure();
  list.tree = *tree;
  {
    // The block ends the life of the file's raw content before the lookups and the encoding start.
    auto file = repo::readListFile(engine, budget, list.tree, s.repoFile);
    if (!file) return file.failure();
    if (file->problem) return fail(file->problem->detail);
    auto entries = repo::decodeList(s.repoFile, *file->content);
    if (!entries) return entries.failure();
    list.entries = std::move(*entries);
  }
  // One facts slot for each record, at the same index, all empty at the start.
  repo::TakenRecords taken{records, std::vector<std::optional<repo::AddressFacts>>(records.size())};
  auto added = repo::mergeRecords(list.entries, taken.records);
  if (!added) return added.failure();
  ListMerge merge;
  merge.entries = list.entries.size();
  // The commit stays empty here, which tells runRound to leave the list's branch out of its push.
  if (added->empty()) {
    log::logMessage(LogLevel::Info, "No new addresses to add");
    return merge;
  }
  log::logFormatted(LogLevel::Info, "Added %d new addresses", added->size());
  repo::lookUpMissingFacts(context.enrichment, budget, context.lookupReserve, taken, *added);
  budget.alive();
  const repo::Reports reports = repo::buildReports(taken, *added);
  log::logMessage(LogLevel::Debug, "Writing to file");
  auto bytes = blacklist::encodeBlacklist(s.repoFile, list.entries);
  if (!bytes) return bytes.failure();
  auto next = repo::buildListTree(engine, budget, list, *bytes, {s.repoFile, s.logDir},
                                  reports.dayLog, repo::localToday());
  if (!next) return next.failure();
  budget.alive();
  log::logMessage(LogLevel::Debug, "Committing the changes");
  auto commit = repo::commitList(engine, budget, s.branch, list, next->tree, reports.message);
  if (!commit) return commit.failure();
  merge.commit = *commit;
  merge.added = added->size();
  return merge;
}

}  // namespace ipsnare::merger

// The update cycle. The list is shared by many traps, so a push refused
// because the remote branch moved since the pull is ordinary: the cycle then
// waits a random back-off and rebuilds its commit on the new remote tip, for
// as long as its push budget allows; after that its records wait in the
// queue for the next cycle. Nothing the cycle took is dropped.
#include "repo/update_cycle.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "blacklist/blacklist.hpp"
#include "log/log.hpp"
#include "repo/fatal_error.hpp"
#include "repo/git_failure_text.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::repo {

namespace {

using log::LogLevel;

// A list file above this size is followed by a malloc_trim once decoded.
constexpr std::size_t kTrimAfterDecodingAbove = std::size_t{1} << 20;

// The records a cycle took, with the lookups made for them so far: a retried
// attempt reuses them instead of asking the resolvers again.
struct TakenRecords {
  std::vector<trap::QueueAddr> records;
  std::vector<std::optional<AddressFacts>> facts;
};

template <class T>
T gitValueOrFatal(git::GitResult<T>&& result) {
  if (!result.ok()) raiseFatal(result.error());
  return std::move(result).value();
}

// A failed step at the remote. The remote may have changed since start-up
// (a password rotated, a branch deleted, the repository moved): a mistake
// in the settings is named as the start-up checks name it; anything else
// keeps git's own text, which names the step.
[[noreturn]] void raiseRemoteFailure(const UpdateSettings& s, const git::GitError& error) {
  const OperatorText text = describeGitFailure(error, s);
  raiseFatal(text.settingsMistake ? text.text : error.message);
}

template <class T>
T remoteValueOrFatal(const UpdateSettings& s, git::GitResult<T>&& result) {
  if (!result.ok()) raiseRemoteFailure(s, result.failure());
  return std::move(result).value();
}

// The list as committed at the tip of the local branch.
struct ListAtTip {
  git::ObjectId base;
  git::ObjectId tree;
  blacklist::structuredBlacklist entries;
};

std::string prefixOf(const std::vector<std::string>& components, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count && i < components.size(); ++i) {
    if (!path.empty()) path += '/';
    path += components[i];
  }
  return path;
}

// The regular file at the path in the tree, read whole within the limit;
// an absent file reads as nothing when `mayBeMissing`.
std::optional<std::string> readTreeFile(const Cycle& cycle, budget::CycleBudget& budget,
                                        const git::ObjectId& tree,
                                        const std::vector<std::string>& components,
                                        const std::string& path, bool mayBeMissing,
                                        const git::PathRefusal& refuse) {
  const git::TreeEntry entry =
      gitValueOrFatal(cycle.engine.entryAt(budget, tree, components, refuse));
  if (entry.mode.empty()) {
    if (mayBeMissing) return std::nullopt;
    raiseFatal("the path '" + path + "' does not exist in the tree of the branch tip");
  }
  if (!git::isRegularFile(entry.mode)) raiseFatal(refuse(components.size() - 1, entry.mode));
  const std::size_t size = gitValueOrFatal(cycle.engine.blobSize(budget, entry.id));
  if (size > blacklist::kMaxListFileBytes)
    raiseFatal("the path '" + path + "' holds " + std::to_string(size) +
               " bytes, more than the limit of " + std::to_string(blacklist::kMaxListFileBytes));
  return gitValueOrFatal(cycle.engine.readBlob(budget, entry.id, blacklist::kMaxListFileBytes));
}

ListAtTip readList(const Cycle& cycle, budget::CycleBudget& budget) {
  budget.alive();
  log::logMessage(LogLevel::Debug, "Reading the file");
  const UpdateSettings& s = cycle.settings;
  okOrFatal(cycle.workingCopy.checkListPath());
  const auto components = valueOrFatal(componentsInside("REPO_FILE", s.repoFile));
  ListAtTip list;
  list.base = gitValueOrFatal(cycle.engine.localTip(budget, s.branch));
  list.tree = gitValueOrFatal(cycle.engine.treeOf(budget, list.base));
  const auto refuse = [&](std::size_t depth, const std::string& mode) {
    const bool last = depth + 1 == components.size();
    return "the path '" + (last ? s.repoFile : prefixOf(components, depth + 1)) + "' is " +
           git::modeName(mode) + (last ? ", not a regular file" : ", not a folder");
  };
  const std::string content =
      *readTreeFile(cycle, budget, list.tree, components, s.repoFile, false, refuse);
  // The working folder shows the list as read.
  okOrFatal(cycle.workingCopy.writeList(content));
  list.entries = valueOrFatal(blacklist::decodeBlacklist(s.repoFile, content));
  // Decoding a large list (through yaml-cpp above all, some 40 bytes an
  // item) leaves freed memory between the entries: handed back now, it does
  // not add to the cycle's peak while the merge and the encoding allocate.
  if (content.size() > kTrimAfterDecodingAbove) ::malloc_trim(0);
  return list;
}

TakenRecords takeRecords(trap::PendingQueue& queue) {
  TakenRecords taken;
  taken.records = queue.takeQueue();
  taken.facts.resize(taken.records.size());
  return taken;
}

// Appends every taken address that no entry covers, in arrival order;
// answers the indexes of the added records.
std::vector<std::size_t> mergeRecords(blacklist::structuredBlacklist& entries,
                                      const std::vector<trap::QueueAddr>& records) {
  blacklist::BlacklistIndex index(entries);
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (valueOrFatal(blacklist::isListed(index, records[i].IP))) continue;
    std::string text = records[i].IP.toString();
    index.append(text);
    entries.push_back(std::move(text));
    added.push_back(i);
  }
  return added;
}

// Looks up, in one batch, the added records that no earlier attempt looked up.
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

// The commit message (header and report lines) and the per-day log text.
struct Reports {
  std::string message;
  std::string dayLog;
};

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

// How a path the cycle writes is refused where the tree holds something
// else on the way: the same texts as a write in the working folder gives.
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

// Writes the list and the day's lines into the working folder, builds the
// next tree from the tip's with plumbing and commits it on the tip.
void buildCommit(const Cycle& cycle, budget::CycleBudget& budget, const ListAtTip& list,
                 TakenRecords& taken, const std::vector<std::size_t>& added) {
  log::logFormatted(LogLevel::Info, "Added %d new addresses", added.size());
  lookUpMissingFacts(cycle.enrichment, budget, cycle.options.budget / kLookupReserveDivisor, taken,
                     added);
  budget.alive();
  const Reports reports = buildReports(taken, added);
  const UpdateSettings& s = cycle.settings;

  const std::string bytes = valueOrFatal(blacklist::encodeBlacklist(s.repoFile, list.entries));
  // Checked at start-up already; refused again before anything is written,
  // as whatever could lead out of the working copy is.
  const std::string& logDir = s.logDir;
  if (!logDir.empty()) okOrFatal(checkLogDir(logDir));
  log::logMessage(LogLevel::Debug, "Writing to file");
  const auto listComponents = valueOrFatal(componentsInside("REPO_FILE", s.repoFile));
  std::vector<git::FileChange> changes;
  changes.push_back(
      {listComponents, gitValueOrFatal(cycle.engine.writeBlob(budget, bytes)),
       writeRefusal(std::string(kWorkingCopyFolder) + "/" + s.repoFile, listComponents)});
  std::optional<DayLogPath> day;
  std::string dayContent;
  if (!logDir.empty()) {
    const CalendarDay today = localToday();
    day = valueOrFatal(dayLogPath(logDir, today));
    // The list's new blob stands where the day's folders would go when
    // they cross it: the same refusal as the write would give.
    git::ObjectId dayTree =
        gitValueOrFatal(cycle.engine.changeTree(budget, list.tree, {changes.front()}));
    const auto refuse = writeRefusal(day->written, day->components);
    dayContent = readTreeFile(cycle, budget, dayTree, day->components, day->written, true, refuse)
                     .value_or(std::string());
    dayContent += reports.dayLog;
    changes.push_back(
        {day->components, gitValueOrFatal(cycle.engine.writeBlob(budget, dayContent)), refuse});
  }
  const git::ObjectId tree = gitValueOrFatal(cycle.engine.changeTree(budget, list.tree, changes));
  // The working folder shows what is committed: the list and the day's file.
  okOrFatal(cycle.workingCopy.writeList(bytes));
  if (day) valueOrFatal(cycle.workingCopy.appendDayLog(logDir, localToday(), dayContent, true));

  budget.alive();
  log::logMessage(LogLevel::Debug, "Committing the changes");
  gitValueOrFatal(cycle.engine.commit(budget, s.branch, tree, list.base, reports.message,
                                      kRobotName, kRobotEmail));
}

// Pushes the commit built on `base`. Answers nothing once pushed. A refusal
// answers the rejection text; whether the branch moved is found out later.
// Any other failure ends the process. Counts the attempt, and the refusal.
std::optional<std::string> pushCommit(const Cycle& cycle, budget::CycleBudget& budget) {
  budget.alive();
  log::logMessage(LogLevel::Debug, "Pushing the changes");
  if (cycle.counters) cycle.counters->pushAttempted();
  auto pushed = cycle.engine.push(budget, cycle.settings.branch);
  using Outcome = git::Engine::PushOutcome;
  if (pushed.outcome == Outcome::Pushed) return std::nullopt;
  if (pushed.outcome == Outcome::Failed) raiseRemoteFailure(cycle.settings, pushed.error);
  if (cycle.counters) cycle.counters->pushRefused();
  return std::move(pushed.error.message);
}

// After a refused push: waits the back-off `wait`, fetches, and answers the
// new remote tip to rebuild on, with the working copy already moved there.
// A refusal while the remote tip is still the commit this attempt built on
// is no moved branch (a declining hook): it ends the process like any other
// push failure. Without a `wait` (the budget does not allow another
// attempt) it fetches and resets at once and answers nothing.
std::optional<git::ObjectId> prepareRetry(const Cycle& cycle, budget::CycleBudget& budget,
                                          budget::CycleBudget& retries, const git::ObjectId& base,
                                          const std::string& rejection,
                                          std::optional<std::chrono::milliseconds> wait) {
  const bool lastChance = !wait;
  if (!lastChance) retries.wait(*wait, cycle.stop);
  const UpdateSettings& s = cycle.settings;
  const git::ObjectId remoteTip = remoteValueOrFatal(s, cycle.engine.fetchTip(budget, s.branch));
  if (remoteTip == base) raiseFatal(rejection);
  // Nothing of ours is on the remote tip, so the local branch goes back to
  // it, for a rebuild now or for the next cycle.
  gitValueOrFatal(cycle.engine.resetBranch(budget, s.branch, remoteTip));
  if (lastChance || cycle.stop.stop_requested()) return std::nullopt;
  return remoteTip;
}

// Keeps the working copy's object store bounded. A failure costs disk only,
// not addresses, so it is warned about and the cycle is done.
void maintainWorkingCopy(const Cycle& cycle, budget::CycleBudget& budget) {
  budget.alive();
  const auto size =
      cycle.engine.maintain(budget, cycle.settings.remote.url, cycle.settings.branch,
                            cycle.options.storeGrowthFactor, cycle.options.storeSlackBytes);
  if (!size) {
    log::logFormatted(LogLevel::Warning, "Compacting the working copy failed: %s", size.error());
    return;
  }
  log::logFormatted(LogLevel::Debug, "The working copy's object store holds %d bytes", *size);
}

}  // namespace

git::Secrets UpdateSettings::secrets() const {
  git::Secrets secrets;
  secrets.addRemote(remote.credentials.password, url);
  return secrets;
}

void showListAfterClone(const Cycle& cycle) {
  budget::CycleBudget budget = budget::CycleBudget::startingNow(cycle.options.budget, &cycle.events,
                                                                cycle.events.alivePeriod());
  try {
    const auto components = valueOrFatal(componentsInside("REPO_FILE", cycle.settings.repoFile));
    const git::ObjectId tree = gitValueOrFatal(cycle.engine.treeOf(budget, "HEAD"));
    const auto content = readTreeFile(
        cycle, budget, tree, components, cycle.settings.repoFile, true,
        [](std::size_t, const std::string& mode) { return "not a regular file: " + mode; });
    if (content) okOrFatal(cycle.workingCopy.writeList(*content));
  } catch (const FatalError& error) {
    // The first cycle reads the list again and says what is wrong with it.
    log::logFormatted(LogLevel::Debug, "The list is not shown in the working copy: %s",
                      error.what());
  }
}

CycleOutcome update(const Cycle& cycle) {
  const UpdateSettings& s = cycle.settings;
  budget::CycleBudget budget = budget::CycleBudget::startingNow(cycle.options.budget, &cycle.events,
                                                                cycle.events.alivePeriod());
  log::logMessage(LogLevel::Info, "Updating the blacklist");
  log::logFormatted(LogLevel::Debug, "Branch: %s, File: %s", s.branch, s.repoFile);
  log::logMessage(LogLevel::Debug, "Pulling the repository");
  budget.alive();
  remoteValueOrFatal(s, cycle.engine.pull(budget, s.branch));

  CycleOutcome outcome;
  TakenRecords taken;
  PushBackOff backOff(cycle.options.push);
  // The retries end by the push budget, and early enough in the cycle's for
  // the last fetch and reset.
  budget::CycleBudget retries =
      budget.narrowed(std::min(budget.deadlineWithin(cycle.options.push.budget),
                               budget.deadline() - cycle.options.budget / kRetryReserveDivisor));
  for (int attempt = 1;; ++attempt) {
    ListAtTip list = readList(cycle, budget);
    // Only now: a cycle that fails before this point leaves the queue alone.
    if (attempt == 1) taken = takeRecords(cycle.queue);
    outcome.taken = taken.records.size();

    const auto added = mergeRecords(list.entries, taken.records);
    outcome.listEntries = list.entries.size();
    if (added.empty()) {
      log::logMessage(LogLevel::Info, "No new addresses to add");
      cycle.queue.acknowledgeTake();
      maintainWorkingCopy(cycle, budget);
      return outcome;
    }
    buildCommit(cycle, budget, list, taken, added);
    const auto rejection = pushCommit(cycle, budget);
    if (!rejection) {
      outcome.added = added.size();
      break;
    }
    ++outcome.pushesRefused;
    // Said as soon as the refusal is seen, before the back-off and the fetch
    // (which may end the process). `added` holds each address still to be
    // added once; the taken records may repeat one or hold covered ones.
    const auto deferred = [&] {
      log::logFormatted(LogLevel::Warning,
                        "Push still rejected after %d attempts, keeping %d addresses for the next "
                        "update",
                        attempt, added.size());
    };
    std::optional<std::chrono::milliseconds> wait = backOff.next(retries);
    if (cycle.stop.stop_requested()) wait.reset();
    if (wait)
      log::logFormatted(LogLevel::Warning, "Push rejected, retrying the update (attempt %d)",
                        attempt + 1);
    else
      deferred();
    if (!prepareRetry(cycle, budget, retries, list.base, *rejection, wait)) {
      // A stop during the back-off ends the retries too.
      if (wait) deferred();
      cycle.queue.putBack(std::move(taken.records));
      outcome.deferred = true;
      maintainWorkingCopy(cycle, budget);
      return outcome;
    }
  }
  cycle.queue.acknowledgeTake();
  log::logMessage(LogLevel::Info, "Update complete");
  maintainWorkingCopy(cycle, budget);
  return outcome;
}

}  // namespace ipsnare::repo

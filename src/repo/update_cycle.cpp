// The update cycle. The list is shared by many traps, so a push refused
// because the remote branch moved since the pull is ordinary: the cycle then
// waits a random back-off and rebuilds its commit on the new remote tip, for
// as long as its push budget allows; after that its records wait in the
// queue for the next cycle. Nothing the cycle took is dropped.
#include "repo/update_cycle.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "log/log.hpp"
#include "repo/fatal_error.hpp"
#include "repo/git_failure_text.hpp"

namespace ipsnare::repo {

namespace {

using log::LogLevel;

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

// The list file's path inside the working copy, cleaned, as the index has it.
std::string listPath(const UpdateSettings& s) {
  std::string path;
  for (const std::string& component : valueOrFatal(componentsInside("REPO_FILE", s.repoFile))) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

ListAtTip readList(const Cycle& cycle, budget::CycleBudget& budget) {
  budget.alive();
  log::logMessage(LogLevel::Debug, "Reading the file");
  const UpdateSettings& s = cycle.settings;
  okOrFatal(cycle.workingCopy.checkListPath());
  ListAtTip list;
  list.base = gitValueOrFatal(cycle.engine.localTip(budget, s.branch));
  list.tree = gitValueOrFatal(cycle.engine.treeOf(budget, list.base));
  const std::string content =
      valueOrFatal(readListFile(cycle.engine, budget, list.tree, s.repoFile));
  // The working folder shows the list as read.
  okOrFatal(cycle.workingCopy.writeList(content));
  list.entries = valueOrFatal(decodeList(s.repoFile, content));
  return list;
}

TakenRecords takeRecords(trap::PendingQueue& queue) {
  TakenRecords taken;
  taken.records = queue.takeQueue();
  taken.facts.resize(taken.records.size());
  return taken;
}

// Looks up the facts the reports need, builds the next tree with the list
// and the day's lines, shows both in the working folder and commits the
// tree on the tip; answers the paths written, which the commit holds as
// written.
std::vector<std::string> buildCommit(const Cycle& cycle, budget::CycleBudget& budget,
                                     const ListAtTip& list, TakenRecords& taken,
                                     const std::vector<std::size_t>& added) {
  log::logFormatted(LogLevel::Info, "Added %d new addresses", added.size());
  lookUpMissingFacts(cycle.enrichment, budget, cycle.options.budget / kLookupReserveDivisor, taken,
                     added);
  budget.alive();
  const Reports reports = buildReports(taken, added);
  const UpdateSettings& s = cycle.settings;
  const CalendarDay today = localToday();
  const NextTree next =
      valueOrFatal(buildListTree(cycle.engine, budget, list, s.listPaths(), reports.dayLog, today));
  // The working folder shows what is committed: the list and the day's file.
  okOrFatal(cycle.workingCopy.writeList(next.listBytes));
  if (next.day)
    valueOrFatal(cycle.workingCopy.appendDayLog(s.logDir, today, next.dayContent, true));

  budget.alive();
  log::logMessage(LogLevel::Debug, "Committing the changes");
  valueOrFatal(commitList(cycle.engine, budget, s.branch, list, next.tree, reports.message));
  std::vector<std::string> written = {listPath(s)};
  if (next.day) written.push_back(next.day->staged);
  return written;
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

// What the working folder shows an operator: the files of `shown` as the
// tip has them, the index at the tip. Best effort: an index the tip's
// trees cannot make costs a clean `git status`, never the cycle.
void keepIndex(const Cycle& cycle, budget::CycleBudget& budget,
               const std::vector<std::string>& shown) {
  cycle.workingCopy.keepOnly(shown);
  const auto kept =
      cycle.engine.keepIndexAt(budget, "HEAD", shown, {std::string(kWorkingCopyMarker)});
  if (!kept)
    log::logFormatted(LogLevel::Debug, "Keeping the index at the tip failed: %s", kept.error());
}

// Keeps the working copy's object store bounded, then the index at the tip
// with the `shown` files of the working folder. A failure costs disk only,
// not addresses, so it is warned about and the cycle is done; the store's
// line is the cycle's last.
void maintainWorkingCopy(const Cycle& cycle, budget::CycleBudget& budget,
                         const std::vector<std::string>& shown) {
  budget.alive();
  const auto size =
      cycle.engine.maintain(budget, cycle.settings.remote.url, cycle.settings.branch,
                            cycle.options.storeGrowthFactor, cycle.options.storeSlackBytes);
  keepIndex(cycle, budget, shown);
  if (!size) {
    log::logFormatted(LogLevel::Warning, "Compacting the working copy failed: %s", size.error());
    return;
  }
  log::logFormatted(LogLevel::Debug, "The working copy's object store holds %d bytes", *size);
}

}  // namespace

git::Secrets UpdateSettings::secrets() const {
  git::Secrets secrets;
  secrets.addRemote(remote, url);
  return secrets;
}

void showListAfterClone(const Cycle& cycle) {
  budget::CycleBudget budget = budget::CycleBudget::startingNow(cycle.options.budget, &cycle.events,
                                                                cycle.events.alivePeriod());
  try {
    const auto components = valueOrFatal(componentsInside("REPO_FILE", cycle.settings.repoFile));
    const git::ObjectId tree = gitValueOrFatal(cycle.engine.treeOf(budget, "HEAD"));
    const auto content = valueOrFatal(readTreeFile(
        cycle.engine, budget, tree, components, cycle.settings.repoFile, true,
        [](std::size_t, const std::string& mode) { return "not a regular file: " + mode; }));
    if (content) okOrFatal(cycle.workingCopy.writeList(*content));
    keepIndex(
        cycle, budget,
        content ? std::vector<std::string>{listPath(cycle.settings)} : std::vector<std::string>{});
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
  std::vector<std::string> shown;  // the files the working folder holds as the tip has them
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

    const auto added = valueOrFatal(mergeRecords(list.entries, taken.records));
    outcome.listEntries = list.entries.size();
    if (added.empty()) {
      log::logMessage(LogLevel::Info, "No new addresses to add");
      cycle.queue.acknowledgeTake();
      // The working folder shows the list as read.
      maintainWorkingCopy(cycle, budget, {listPath(s)});
      return outcome;
    }
    shown = buildCommit(cycle, budget, list, taken, added);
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
      // What was written is not at the tip the branch went back to.
      maintainWorkingCopy(cycle, budget, {});
      return outcome;
    }
  }
  cycle.queue.acknowledgeTake();
  log::logMessage(LogLevel::Info, "Update complete");
  maintainWorkingCopy(cycle, budget, shown);
  return outcome;
}

}  // namespace ipsnare::repo

// The update cycle. The list is shared by many traps, so a push refused
// because the remote branch moved since the pull is ordinary: the cycle then
// waits a random back-off and rebuilds its commit on the new remote tip, for
// as long as its push budget allows; after that its records wait in the
// queue for the next cycle. Whatever the remote says or holds ends at most
// the cycle: its records go back to the queue, still journaled, and the
// update task tries again later. Nothing the cycle took is dropped.
#include "repo/update_cycle.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "blacklist/blacklist.hpp"
#include "log/log.hpp"
#include "repo/fatal_error.hpp"
#include "repo/git_failure_text.hpp"

namespace ipsnare::repo {

namespace {

using log::LogLevel;

// A failure that ends the cycle, not the process: thrown where a step's
// failure is classified as one, and caught once, in update(), which puts
// the records back and answers it.
struct CycleEnds {
  TryFailure failure;
};

// A failed git step ends the cycle. The remote may have changed since the
// clone (a password rotated, a branch deleted, the server down): the failure
// is named as --check names it, the setting where it is a mistake in them,
// git's own text (which names the step) otherwise. A failure git names no kind for may be the
// working copy's own (a branch rewritten under it, an object store git
// refuses): the next try clones afresh.
[[noreturn]] void endCycle(const UpdateSettings& s, const git::GitError& error) {
  throw CycleEnds{
      {causeOf(error), describeGitFailure(error, s).text, error.kind == FailureKind::Other}};
}

template <class T>
T gitValueOrEnd(const UpdateSettings& s, git::GitResult<T>&& result) {
  if (!result.ok()) endCycle(s, result.failure());
  return std::move(result).value();
}

// What the repository holds makes the list unusable: whoever can push may
// fix it, so the cycle ends and a later one tries again.
[[noreturn]] void endCycle(const UpdateSettings& s, const FileProblem& problem) {
  throw CycleEnds{
      {FailureCause::ListUnusable, describeListProblem(problem.problem, s, problem.detail).text}};
}

template <class T>
T listValueOrEnd(const UpdateSettings& s, ListProblem problem, Result<T>&& result) {
  if (!result.ok()) endCycle(s, FileProblem{problem, result.error()});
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

// One cycle while it runs: its budget, the batch it works on, and the commit
// of its own that the local branch holds until the push lands.
struct Run {
  const Cycle& cycle;
  budget::CycleBudget budget;
  TakenRecords batch;
  std::optional<git::ObjectId> committedOn;  // the base of an unpushed commit of ours
  CycleOutcome outcome;
  std::vector<std::string> shown;  // the files the working folder holds as the tip has them
};

ListAtTip readList(Run& run) {
  run.budget.alive();
  log::logMessage(LogLevel::Debug, "Reading the file");
  const Cycle& cycle = run.cycle;
  const UpdateSettings& s = cycle.settings;
  okOrFatal(cycle.workingCopy.checkListPath());
  ListAtTip list;
  list.base = gitValueOrEnd(s, cycle.engine.localTip(run.budget, s.branch));
  list.tree = gitValueOrEnd(s, cycle.engine.treeOf(run.budget, list.base));
  TreeFile file = gitValueOrEnd(s, readListFile(cycle.engine, run.budget, list.tree, s.repoFile));
  if (file.problem) endCycle(s, *file.problem);
  // The working folder shows the list as read.
  okOrFatal(cycle.workingCopy.writeList(*file.content));
  list.entries =
      listValueOrEnd(s, ListProblem::DoesNotDecode, decodeList(s.repoFile, *file.content));
  return list;
}

// Moves the next batch off the backlog and merges it into the list: the
// records up to the one that would add an address past the batch's count.
// Answers the indexes of the added records in the batch.
std::vector<std::size_t> takeBatch(Run& run, ListAtTip& list) {
  std::vector<trap::QueueAddr>& backlog = run.cycle.backlog;
  MergedBatch merged =
      listValueOrEnd(run.cycle.settings, ListProblem::DoesNotDecode,
                     mergeRecordsUpTo(list.entries, backlog, run.cycle.options.batch.addresses));
  const auto end = backlog.begin() + static_cast<std::ptrdiff_t>(merged.merged);
  run.batch.records.assign(std::make_move_iterator(backlog.begin()), std::make_move_iterator(end));
  backlog.erase(backlog.begin(), end);
  run.batch.facts.assign(run.batch.records.size(), std::nullopt);
  return std::move(merged.added);
}

// The reports ended before the last added record: the batch ends before the
// first record they leave out, which goes back to the front of the backlog
// with every record after it, and the list loses the addresses it had for
// them (appended last, in their order).
void shortenBatch(Run& run, ListAtTip& list, std::vector<std::size_t>& added,
                  std::size_t reported) {
  const std::size_t keep = added[reported];
  TakenRecords& batch = run.batch;
  std::vector<trap::QueueAddr>& backlog = run.cycle.backlog;
  log::logFormatted(LogLevel::Info,
                    "The reports of %d addresses reach the bound of %d bytes; %d addresses wait "
                    "for the next update",
                    reported, run.cycle.options.batch.reportBytes, added.size() - reported);
  backlog.insert(backlog.begin(),
                 std::make_move_iterator(batch.records.begin() + static_cast<std::ptrdiff_t>(keep)),
                 std::make_move_iterator(batch.records.end()));
  batch.records.resize(keep);
  batch.facts.resize(keep);
  list.entries.resize(list.entries.size() - (added.size() - reported));
  added.resize(reported);
}

// Looks up the added records' facts, all at once (lookups cost their
// time-outs once for the whole batch), and builds their reports up to the
// batch's report bytes.
Reports lookUpAndReport(Run& run, const std::vector<std::size_t>& added) {
  const Cycle& cycle = run.cycle;
  lookUpMissingFacts(cycle.enrichment, run.budget, cycle.options.budget / kLookupReserveDivisor,
                     run.batch, added);
  run.budget.alive();
  return buildReports(run.batch, added, cycle.options.batch.reportBytes);
}

// Builds the next tree with the list and the day's lines, shows both in the
// working folder and commits the tree on the tip.
void buildCommit(Run& run, const ListAtTip& list, const Reports& reports) {
  const Cycle& cycle = run.cycle;
  const UpdateSettings& s = cycle.settings;
  const std::string bytes = listValueOrEnd(s, ListProblem::TooLarge,
                                           blacklist::encodeBlacklist(s.repoFile, list.entries));
  const CalendarDay today = localToday();
  NextTree next = valueOrFatal(
      buildListTree(cycle.engine, run.budget, list, bytes, s.listPaths(), reports.dayLog, today));
  // The working folder shows what is committed: the list and the day's file.
  okOrFatal(cycle.workingCopy.writeList(bytes));
  if (next.day)
    valueOrFatal(cycle.workingCopy.appendDayLog(s.logDir, today, next.dayContent, true));

  run.budget.alive();
  log::logMessage(LogLevel::Debug, "Committing the changes");
  gitValueOrEnd(s,
                commitList(cycle.engine, run.budget, s.branch, list, next.tree, reports.message));
  run.committedOn = list.base;
  run.shown = {listPath(s)};
  if (next.day) run.shown.push_back(next.day->staged);
}

// What became of a push that did not fail outright.
enum class Pushed {
  Landed,
  Moved,    // refused because the branch moved since the pull
  Refused,  // refused otherwise: a moved branch or a hook, only a fetch tells
};

// Pushes the commit. Every failure but a refusal ends the cycle. Counts the
// attempt, and the refusal.
Pushed pushCommit(Run& run, std::string& refusal) {
  const Cycle& cycle = run.cycle;
  run.budget.alive();
  log::logMessage(LogLevel::Debug, "Pushing the changes");
  if (cycle.counters) cycle.counters->pushAttempted();
  auto pushed = cycle.engine.push(run.budget, cycle.settings.branch);
  using Outcome = git::Engine::PushOutcome;
  if (pushed.outcome == Outcome::Pushed) return Pushed::Landed;
  if (pushed.outcome == Outcome::Failed) endCycle(cycle.settings, pushed.error);
  if (cycle.counters) cycle.counters->pushRefused();
  refusal = std::move(pushed.error.message);
  return pushed.error.kind == FailureKind::NonFastForward ? Pushed::Moved : Pushed::Refused;
}

// A refusal that does not say the branch moved (a hook declined the push,
// or the branch moved while the push ran and the remote could not update
// it): the remote tip tells. Still at the commit this attempt built on, it
// did not move, and no retry can help: the cycle ends.
void endUnlessMoved(Run& run, const git::ObjectId& base, const std::string& refusal) {
  const UpdateSettings& s = run.cycle.settings;
  if (gitValueOrEnd(s, run.cycle.engine.fetchTip(run.budget, s.branch)) == base)
    throw CycleEnds{{FailureCause::PushDeclined, refusal}};
}

// After a push refused because the branch moved: waits the back-off `wait`,
// fetches, and answers the new remote tip to rebuild on, with the local
// branch already moved there. A remote tip that is still the commit this
// attempt built on is no moved branch after all: the cycle ends as for a
// declined push. Without a `wait` (the budget does not allow another
// attempt) it fetches and resets at once and answers nothing.
std::optional<git::ObjectId> prepareRetry(Run& run, budget::CycleBudget& retries,
                                          const git::ObjectId& base, const std::string& refusal,
                                          std::optional<std::chrono::milliseconds> wait) {
  const Cycle& cycle = run.cycle;
  const bool lastChance = !wait;
  if (!lastChance) retries.wait(*wait, cycle.stop);
  const UpdateSettings& s = cycle.settings;
  const git::ObjectId remoteTip = gitValueOrEnd(s, cycle.engine.fetchTip(run.budget, s.branch));
  if (remoteTip == base) throw CycleEnds{{FailureCause::PushDeclined, refusal}};
  // Nothing of ours is on the remote tip, so the local branch goes back to
  // it, for a rebuild now or for the next cycle.
  gitValueOrEnd(s, cycle.engine.resetBranch(run.budget, s.branch, remoteTip));
  run.committedOn.reset();
  if (lastChance || cycle.stop.stop_requested()) return std::nullopt;
  return remoteTip;
}

// The batch reached the remote, or needed nothing: the take is acknowledged
// once nothing of it is left.
void batchLanded(Run& run) {
  std::vector<trap::QueueAddr>& backlog = run.cycle.backlog;
  run.batch = {};
  run.outcome.left = backlog.size();
  if (backlog.empty())
    run.cycle.queue.acknowledgeTake();
  else
    run.cycle.queue.takeProgress(backlog.size(), backlog.front().Time);
}

// Every record the cycle holds goes back to the front of the queue (still
// journaled): the batch first, then the rest of the take.
void putRecordsBack(Run& run) {
  std::vector<trap::QueueAddr> records = std::move(run.batch.records);
  std::vector<trap::QueueAddr>& backlog = run.cycle.backlog;
  records.insert(records.end(), std::make_move_iterator(backlog.begin()),
                 std::make_move_iterator(backlog.end()));
  backlog.clear();
  run.batch = {};
  run.cycle.queue.putBack(std::move(records));
}

// Pull, take, merge, report, commit, push, and rebuild while the branch
// moves under the push; returns when the batch landed, needed nothing, or
// the push budget ran out.
void runCycle(Run& run) {
  const Cycle& cycle = run.cycle;
  const UpdateSettings& s = cycle.settings;
  CycleOutcome& outcome = run.outcome;
  log::logMessage(LogLevel::Debug, "Pulling the repository");
  run.budget.alive();
  gitValueOrEnd(s, cycle.engine.pull(run.budget, s.branch));

  PushBackOff backOff(cycle.options.push);
  // The retries end by the push budget, and early enough in the cycle's for
  // the last fetch and reset.
  budget::CycleBudget retries = run.budget.narrowed(
      std::min(run.budget.deadlineWithin(cycle.options.push.budget),
               run.budget.deadline() - cycle.options.budget / kRetryReserveDivisor));
  for (int attempt = 1;; ++attempt) {
    ListAtTip list = readList(run);
    std::vector<std::size_t> added;
    if (attempt == 1) {
      // Only now: a cycle that fails before this point leaves the queue
      // alone. What an earlier cycle took and left waits first.
      if (cycle.backlog.empty()) cycle.backlog = cycle.queue.takeQueue();
      added = takeBatch(run, list);
    } else {
      added = listValueOrEnd(s, ListProblem::DoesNotDecode,
                             mergeRecords(list.entries, run.batch.records));
    }
    outcome.taken = run.batch.records.size();
    outcome.listEntries = list.entries.size();
    if (added.empty()) {
      log::logMessage(LogLevel::Info, "No new addresses to add");
      // The working folder shows the list as read.
      run.shown = {listPath(s)};
      batchLanded(run);
      return;
    }
    log::logFormatted(LogLevel::Info, "Added %d new addresses", added.size());
    const Reports reports = lookUpAndReport(run, added);
    if (reports.reported < added.size()) shortenBatch(run, list, added, reports.reported);
    outcome.taken = run.batch.records.size();
    outcome.listEntries = list.entries.size();
    buildCommit(run, list, reports);
    std::string refusal;
    const Pushed pushed = pushCommit(run, refusal);
    if (pushed == Pushed::Landed) {
      run.committedOn.reset();
      outcome.added = added.size();
      batchLanded(run);
      log::logMessage(LogLevel::Info, "Update complete");
      return;
    }
    // Before any retry is said: a refusal that moved nothing is no reason
    // for one.
    if (pushed == Pushed::Refused) endUnlessMoved(run, list.base, refusal);
    ++outcome.pushesRefused;
    // Said as soon as the refusal is seen, before the back-off and the fetch
    // (which may end the cycle). `added` holds each address still to be
    // added once; the batch's records may repeat one or hold covered ones.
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
    if (!prepareRetry(run, retries, list.base, refusal, wait)) {
      // A stop during the back-off ends the retries too.
      if (wait) deferred();
      putRecordsBack(run);
      outcome.deferred = true;
      // What was written is not at the tip the branch went back to.
      run.shown.clear();
      return;
    }
  }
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
    const git::ObjectId tree = valueOrFatal(cycle.engine.treeOf(budget, "HEAD"));
    const TreeFile file =
        valueOrFatal(readListFile(cycle.engine, budget, tree, cycle.settings.repoFile));
    const bool shown = file.content && !file.problem;
    if (shown) okOrFatal(cycle.workingCopy.writeList(*file.content));
    keepIndex(
        cycle, budget,
        shown ? std::vector<std::string>{listPath(cycle.settings)} : std::vector<std::string>{});
  } catch (const FatalError& error) {
    // The first cycle reads the list again and says what is wrong with it.
    log::logFormatted(LogLevel::Debug, "The list is not shown in the working copy: %s",
                      error.what());
  }
}

CycleOutcome update(const Cycle& cycle) {
  const UpdateSettings& s = cycle.settings;
  Run run{cycle,
          budget::CycleBudget::startingNow(cycle.options.budget, &cycle.events,
                                           cycle.events.alivePeriod()),
          {},
          {},
          {},
          {}};
  log::logMessage(LogLevel::Info, "Updating the blacklist");
  log::logFormatted(LogLevel::Debug, "Branch: %s, File: %s", s.branch, s.repoFile);
  try {
    runCycle(run);
  } catch (CycleEnds& ended) {
    // A commit of ours that did not land leaves the branch (a local step,
    // with time of its own: the cycle's may be what ran out); when it
    // cannot, the pull of the next try could not fast-forward, so it clones
    // afresh.
    if (run.committedOn) {
      budget::CycleBudget reset =
          budget::CycleBudget::startingNow(kPauseMargin, &cycle.events, cycle.events.alivePeriod());
      if (!cycle.engine.resetBranch(reset, s.branch, *run.committedOn))
        ended.failure.freshClone = true;
    }
    putRecordsBack(run);
    run.outcome.failure = std::move(ended.failure);
    return std::move(run.outcome);
  }
  maintainWorkingCopy(cycle, run.budget, run.shown);
  return std::move(run.outcome);
}

}  // namespace ipsnare::repo

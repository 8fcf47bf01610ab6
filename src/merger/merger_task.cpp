// The merger's loop.
#include "merger/merger_task.hpp"

#include <malloc.h>

#include "log/log.hpp"
#include "merger/merger_store.hpp"
#include "repo/fatal_error.hpp"
#include "repo/startup_checks.hpp"
#include "sys/private_folder.hpp"

namespace ipsnare::merger {

namespace {

using log::LogLevel;

// Runs the merger as a loop around runRound. runMerger collects the secrets and turns whatever is
// thrown into a fatal exit; merge makes a fresh store, checks the remote once and then repeats
// round, compaction and pause until it is asked to stop. The start-up check, each round and each
// pause have a budget of their own, all made here with the same sign of life. A failed or refused
// round does not end the loop, since its records are still in the inboxes.
budget::CycleBudget budgetOf(const MergerContext& context, std::chrono::milliseconds length) {
  return budget::CycleBudget::startingNow(length, context.alive, context.alivePeriod);
}

// The store is made and the list checked as a trap's start-up checks it;
// anything wrong ends the process before the first round.
void checkAtStart(const MergerContext& context, MergerStore& store, const git::Secrets& secrets) {
  // Creating the store and checking the remote share one round's budget, and the store has to
  // exist before its engine is used.
  budget::CycleBudget budget = budgetOf(context, context.options.roundBudget);
  if (auto made = store.create(budget, context.settings.remote.url); !made)
    repo::raiseFatal(made.error());
  // A mistake in the settings exits as a configuration error and a passing trouble as a fatal one;
  // other findings are only logged.
  for (const repo::RemoteFinding& finding :
       repo::checkBranchAndList(store.engine(), context.settings, budget)) {
    if (finding.verdict == repo::RemoteFinding::Verdict::Mistake)
      repo::exitWithConfigError(finding.text, secrets);
    if (finding.verdict == repo::RemoteFinding::Verdict::Passing) repo::raiseFatal(finding.text);
    log::logMessage(LogLevel::Debug, finding.text);
  }
}

int merge(const MergerContext& context, std::stop_token stop, bool once,
          const git::Secrets& secrets) {
  const repo::UpdateSettings& settings = context.settings;
  log::logFormatted(LogLevel::Trace, "Initializing the merger of %s",
                    git::redactUrlPassword(settings.url));
  if (settings.remote.credentialsInClear())
    log::logFormatted(LogLevel::Warning,
                      "The credentials for %s are sent over plain HTTP, unencrypted",
                      settings.remote.url);
  // Made afresh at every start: the remote holds everything the merger
  // needs, the bookkeeping included.
  const sys::PrivateFolder folder(context.tempDir, "ipsnare-merge");
  if (folder.path().empty())
    repo::raiseFatal("no temporary folder for the merger's store could be made (TMPDIR or /tmp)");
  // The store gets a path below the private folder because create() needs one that does not exist
  // yet. The order of declaration matters: folder, runner and store are destroyed in reverse, so
  // the store never outlives what it uses.
  const git::GitRunner runner(settings.remote, folder.path() + "/store.git", context.network,
                              secrets);
  MergerStore store(runner, settings.branch);
  checkAtStart(context, store, secrets);
  ::malloc_trim(0);
  if (context.ready) context.ready();

  // A third of the round is kept back from the lookups: of 90 seconds, the last 30 are left for
  // the commit and the push.
  const ListContext list{store.engine(), settings, context.enrichment,
                         context.options.roundBudget / 3};
  for (std::size_t rounds = 1; !stop.stop_requested(); ++rounds) {
    const auto started = budget::Clock::now();
    budget::CycleBudget budget = budgetOf(context, context.options.roundBudget);
    log::logMessage(LogLevel::Debug, "Merging the inboxes");
    const RoundReport report = runRound(store, list, budget, context.options.round,
                                        context.counters, std::chrono::system_clock::now());
    if (report.result == metrics::RoundResult::Failed)
      log::logFormatted(LogLevel::Warning,
                        "Merge round failed: %s; the records wait in their inboxes",
                        report.failure);
    // Reported before the compaction, so the round's measured time does not include it.
    if (context.counters)
      context.counters->roundDone(report.result, budget::Clock::now() - started, report.added,
                                  report.listEntries, report.inboxes, report.merged,
                                  std::chrono::system_clock::now());
    if (context.roundDone) context.roundDone(report);
    // Only these results come with a list tip and a bookkeeping to cut by. Rounds count from 1, so
    // a repackEvery of 10 repacks in rounds 10, 20 and so on; it must not be zero.
    if (report.result != metrics::RoundResult::Failed &&
        report.result != metrics::RoundResult::Refused) {
      // A failed compaction costs disk only.
      if (auto compacted = store.compact(budget, report.listTip, report.bookkeeping,
                                         rounds % context.options.repackEvery == 0);
          !compacted)
        log::logFormatted(LogLevel::Warning, "Compacting the merger's store failed: %s",
                          compacted.error());
    }
    // A round freed a whole list; give it back rather than hold it.
    ::malloc_trim(0);
    if (once)
      return report.result == metrics::RoundResult::Failed ||
                     report.result == metrics::RoundResult::Refused
                 ? 1
                 : 0;
    // The interval runs from start to start: with 60 seconds, a round of 45 is followed by a pause
    // of 15, and one of 70 by none, as the negative rest is raised to zero.
    const auto next = report.more ? context.options.catchUpPause
                                  : context.options.interval -
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            budget::Clock::now() - started);
    const auto pause = std::max(next, std::chrono::milliseconds(0));
    // The budget is longer than the pause by the margin, so that the wait ends by itself first.
    budget::CycleBudget waiting = budgetOf(context, pause + repo::kPauseMargin);
    waiting.wait(pause, stop);
  }
  return 0;
}

}  // namespace

int runMerger(const MergerContext& context, std::stop_token stop, bool once) {
  // Declared outside the try block so that the handlers can pass the secrets on; they are still
  // empty if collecting them is what failed.
  git::Secrets secrets;
  try {
    secrets = context.settings.secrets();
    return merge(context, stop, once, secrets);
  } catch (const repo::FatalError& error) {
    repo::exitWithFatal(error.what(), error.frames(), secrets);
  } catch (const std::exception& error) {
    repo::exitWithFatal(error.what(), {}, secrets);
  } catch (...) {
    repo::exitWithFatal("unknown failure in the merger", {}, secrets);
  }
}

}  // namespace ipsnare::merger

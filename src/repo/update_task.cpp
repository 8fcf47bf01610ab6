// The update task body: clone, then look-and-pause; the one place where the
// fatal path is caught.
#include "repo/update_task.hpp"

#include <malloc.h>

#include "git/engine.hpp"
#include "git/redact.hpp"
#include "git/runner.hpp"
#include "log/log.hpp"
#include "repo/cycle_interval.hpp"
#include "repo/fatal_error.hpp"
#include "repo/startup_checks.hpp"

namespace ipsnare::repo {

namespace {

// A check that failed before the trap said it was ready: a mistake in the
// settings ends the process with status 78 (the unit does not restart it),
// a failure that may pass with the fatal path's status 2.
void stopOnFinding(const RemoteFinding& finding, const git::Secrets& secrets) {
  if (finding.verdict == RemoteFinding::Verdict::Mistake)
    exitWithConfigError(finding.text, secrets);
  if (finding.verdict == RemoteFinding::Verdict::Passing) raiseFatal(finding.text);
}

void runUpdateTask(const UpdateContext& context, std::stop_token stop,
                   const git::Secrets& secrets) {
  const UpdateSettings& settings = context.settings;

  log::logFormatted(log::LogLevel::Trace, "Initializing the repository %s",
                    git::redactUrlPassword(settings.url));
  if (settings.remote.credentialsInClear())
    log::logFormatted(log::LogLevel::Warning,
                      "The credentials for %s are sent over plain HTTP, unencrypted",
                      settings.remote.url);
  const git::GitRunner runner(settings.remote, std::string(kWorkingCopyFolder),
                              context.options.network, secrets);
  git::Engine engine(runner);
  {
    // The clone and the checks have a cycle's time, like any cycle.
    budget::CycleBudget budget = budget::CycleBudget::startingNow(
        context.options.cycle.budget, &context.events, context.events.alivePeriod());
    if (auto removed = removeWorkingCopy(engine, budget, settings.url); !removed)
      exitWithConfigError(removed.error(), secrets);
    okOrFatal(markCloneStarted());
    stopOnFinding(checkClone(engine, settings, budget), secrets);
    okOrFatal(markWorkingCopy());
    for (const RemoteFinding& finding : checkBranchAndList(engine, settings, budget))
      stopOnFinding(finding, secrets);
    // The checks decoded the whole list: what that freed goes back now, not
    // after the first cycle, which may be long in coming.
    ::malloc_trim(0);
  }
  const WorkingCopy workingCopy = valueOrFatal(WorkingCopy::open(settings.repoFile));
  const Cycle cycle{engine,        settings,           workingCopy,
                    context.queue, context.enrichment, context.options.cycle,
                    stop,          context.events,     context.counters};
  showListAfterClone(cycle);
  CycleInterval interval({context.options.pause, context.options.maxPauseFactor});
  for (bool first = true; !stop.stop_requested(); first = false) {
    const bool queued = context.queue.testAndLowerQueueUpdated();
    // Ready after the first look: what comes from now on waits for the next.
    if (first) context.events.cloned();
    LookResult look;
    if (queued) {
      context.events.cycleStarted();
      const CycleOutcome outcome = update(cycle);
      look = {true, outcome.pushesRefused, outcome.deferred};
      context.events.cycleDone(outcome);
      // A cycle allocates and frees the whole list (tens of MB for a large
      // one); give what it freed back rather than hold it through the pause.
      ::malloc_trim(0);
    }
    // The pause has a budget of its own: alive while it lasts, and silent
    // should the pause outlast it.
    const auto pauseLength = interval.after(look);
    budget::CycleBudget pause = budget::CycleBudget::startingNow(
        pauseLength + kPauseMargin, &context.events, context.events.alivePeriod());
    pause.wait(pauseLength, stop);
  }
}

}  // namespace

void updateRunner(const UpdateContext& context, std::stop_token stop) noexcept {
  git::Secrets secrets;
  try {
    secrets = context.settings.secrets();
    runUpdateTask(context, stop, secrets);
  } catch (const FatalError& error) {
    exitWithFatal(error.what(), error.frames(), secrets);
  } catch (const std::exception& error) {
    // A decoder or allocation failure that was not turned into a Result.
    exitWithFatal(error.what(), {}, secrets);
  } catch (...) {
    exitWithFatal("unknown failure in the update task", {}, secrets);
  }
}

}  // namespace ipsnare::repo

// The update task body: settings, clone, then look-and-pause; the one place
// where the fatal path is caught.
#include "repo/update_task.hpp"

#include <malloc.h>

#include "log/log.hpp"
#include "repo/cycle_interval.hpp"
#include "repo/fatal_error.hpp"
#include "repo/git_client.hpp"
#include "repo/git_runner.hpp"
#include "repo/redact.hpp"

namespace ipsnare::repo {

namespace {

void runUpdateTask(const UpdateContext& context, std::stop_token stop) {
  const UpdateSettings settings = UpdateSettings::fromEnvironment();
  addSecret(settings.remote.credentials.password);
  addSecret(urlPassword(settings.url));
  addSecret(percentDecode(urlPassword(settings.url)));

  log::logFormatted(log::LogLevel::Trace, "Initializing the repository %s",
                    redactUrlPassword(settings.url));
  if (settings.remote.credentialsInClear())
    log::logFormatted(log::LogLevel::Warning,
                      "The credentials for %s are sent over plain HTTP, unencrypted",
                      settings.remote.url);
  removeWorkingCopy();
  const git::GitRunner runner(settings.remote, std::string(kWorkingCopyFolder),
                              context.options.network);
  const git::Engine engine(runner);
  {
    // The clone has a cycle's time, like any cycle.
    budget::CycleBudget budget = budget::CycleBudget::startingNow(
        context.options.cycle.budget, &context.events, context.events.alivePeriod());
    const auto cloned = engine.clone(budget, settings.remote.url);
    if (!cloned) raiseFatal(cloned.error());
  }
  const WorkingCopy workingCopy = valueOrFatal(WorkingCopy::open(settings.repoFile));
  const Cycle cycle{engine,        settings,           workingCopy,
                    context.queue, context.enrichment, context.options.cycle,
                    stop,          context.events};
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
    sleepFor(interval.after(look), stop, context.events);
  }
}

}  // namespace

void updateRunner(const UpdateContext& context, std::stop_token stop) noexcept {
  try {
    runUpdateTask(context, stop);
  } catch (const FatalError& error) {
    exitWithFatal(error.what(), error.frames());
  } catch (const std::exception& error) {
    // A decoder or allocation failure that was not turned into a Result.
    exitWithFatal(error.what(), {});
  } catch (...) {
    exitWithFatal("unknown failure in the update task", {});
  }
}

}  // namespace ipsnare::repo

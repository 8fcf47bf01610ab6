// The update task body: clone, then look-and-pause, with tries at the remote
// that fail waited out; the one place where the fatal path is caught.
#include "repo/update_task.hpp"

#include <malloc.h>

#include <optional>
#include <utility>
#include <vector>

#include "git/engine.hpp"
#include "git/redact.hpp"
#include "git/runner.hpp"
#include "log/log.hpp"
#include "repo/cycle_interval.hpp"
#include "repo/fatal_error.hpp"
#include "repo/startup_checks.hpp"

namespace ipsnare::repo {

namespace {

using std::chrono::system_clock;

// The tries at the remote that failed in a row, and the wait before the
// next: each failure is one error line and one event; the first try that
// gets through ends the outage.
class Outage {
 public:
  Outage(const RetryPolicy& policy, TaskEvents& events)
      : backOff_(policy.first, policy.cap), events_(events) {}

  // Says what failed and when the next try comes; answers the wait until
  // then.
  std::chrono::milliseconds failed(const char* what, TryFailure failure) {
    const auto now = system_clock::now();
    const std::chrono::milliseconds wait = backOff_.next();
    if (outage_.failures == 0) outage_.since = now;
    ++outage_.failures;
    outage_.nextTry = now + wait;
    outage_.failure = std::move(failure);
    log::logFormatted(log::LogLevel::Error, "%s failed: %s; next try at %s", what,
                      outage_.failure.text, log::formatLocalClock(outage_.nextTry));
    events_.remoteFailed(outage_);
    return wait;
  }

  void succeeded() {
    if (outage_.failures > 0)
      log::logFormatted(log::LogLevel::Info,
                        "The remote answers again, after %d failed tries since %s",
                        outage_.failures, log::formatLocalClock(outage_.since));
    outage_ = {};
    backOff_.reset();
  }

 private:
  JitteredBackOff backOff_;
  TaskEvents& events_;
  RemoteOutage outage_;
};

// A fresh clone of the remote in "repo", and the checks of the branch and
// the list on it. Nothing when all went well; a failed check keeps the
// clone, a failed clone leaves no working copy.
std::optional<TryFailure> cloneAfresh(git::Engine& engine, const UpdateContext& context,
                                      std::optional<WorkingCopy>& workingCopy) {
  const UpdateSettings& settings = context.settings;
  workingCopy.reset();
  // The clone and the checks have a cycle's time, like any cycle.
  budget::CycleBudget budget = budget::CycleBudget::startingNow(
      context.options.cycle.budget, &context.events, context.events.alivePeriod());
  // The trap's own folder; anything else there was refused at start.
  okOrFatal(removeWorkingCopy(engine, budget, settings.url));
  okOrFatal(markCloneStarted());
  const RemoteFinding cloned = checkClone(engine, settings, budget);
  if (cloned.verdict != RemoteFinding::Verdict::Ok)
    return TryFailure{cloned.cause, cloned.text, true};
  okOrFatal(markWorkingCopy());
  workingCopy.emplace(valueOrFatal(WorkingCopy::open(settings.repoFile)));
  for (const RemoteFinding& finding : checkBranchAndList(engine, settings, budget))
    if (finding.verdict != RemoteFinding::Verdict::Ok)
      return TryFailure{finding.cause, finding.text, false};
  // The checks decoded the whole list: what that freed goes back now, not
  // after the first cycle, which may be long in coming.
  ::malloc_trim(0);
  return std::nullopt;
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
    // A "repo" the trap did not make ends the start (status 78) before any
    // clone; what the trap made, or an earlier build's working copy of
    // GIT_REPO, goes.
    budget::CycleBudget budget = budget::CycleBudget::startingNow(
        context.options.cycle.budget, &context.events, context.events.alivePeriod());
    if (auto removed = removeWorkingCopy(engine, budget, settings.url); !removed)
      exitWithConfigError(removed.error(), secrets);
  }

  Outage outage(context.options.retry, context.events);
  std::optional<WorkingCopy> workingCopy;
  // Taken from the queue, not landed yet: a cycle's batch is bounded.
  std::vector<trap::QueueAddr> backlog;
  // The last try failed: the next one runs a cycle (after a fresh clone
  // too) whether anything was queued since or not, for the records a failed
  // cycle put back, or for a look at the list a failed check found unusable.
  bool tryDue = false;
  CycleInterval interval({context.options.pause, context.options.maxPauseFactor});
  const auto cycleOn = [&](const WorkingCopy& copy) {
    return Cycle{engine,
                 settings,
                 copy,
                 context.queue,
                 backlog,
                 context.enrichment,
                 context.options.cycle,
                 stop,
                 context.events,
                 context.counters};
  };
  while (!stop.stop_requested()) {
    std::chrono::milliseconds pause{0};
    if (!workingCopy) {
      if (auto failure = cloneAfresh(engine, context, workingCopy)) {
        tryDue = true;
        pause = outage.failed(workingCopy ? "Checking the list" : "Cloning the list",
                              std::move(*failure));
      } else {
        outage.succeeded();
        showListAfterClone(cycleOn(*workingCopy));
        context.events.cloned();
      }
    }
    if (workingCopy && pause.count() == 0) {
      // A cycle runs when something was queued since the last look, when
      // the last batch left records, and as the next try after a failed one.
      const bool queued = context.queue.testAndLowerQueueUpdated();
      if (queued || !backlog.empty() || tryDue) {
        context.events.cycleStarted();
        CycleOutcome outcome = update(cycleOn(*workingCopy));
        context.events.cycleDone(outcome);
        // A cycle allocates and frees the whole list (tens of MB for a large
        // one); give what it freed back rather than hold it through the pause.
        ::malloc_trim(0);
        tryDue = outcome.failure.has_value();
        if (outcome.failure) {
          // The next try clones afresh in place of a working copy that
          // cannot serve.
          if (outcome.failure->freshClone) workingCopy.reset();
          pause = outage.failed("Update", std::move(*outcome.failure));
        } else {
          outage.succeeded();
          pause = interval.after({true, outcome.pushesRefused, outcome.deferred});
          // The rest of a bounded batch goes at once.
          if (outcome.left > 0) pause = std::chrono::milliseconds(0);
        }
      } else {
        pause = interval.after({});
      }
    }
    // The pause has a budget of its own: alive while it lasts, and silent
    // should the pause outlast it.
    budget::CycleBudget wait = budget::CycleBudget::startingNow(
        pause + kPauseMargin, &context.events, context.events.alivePeriod());
    wait.wait(pause, stop);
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

// The inbox mode's task: open the store, then look, send, pause.
#include "inbox/inbox_task.hpp"

#include "git/redact.hpp"
#include "inbox/inbox_records.hpp"
#include "inbox/inbox_writer.hpp"
#include "log/log.hpp"
#include "repo/cycle_outcome.hpp"
#include "repo/fatal_error.hpp"
#include "repo/git_failure_text.hpp"
#include "sys/private_folder.hpp"

namespace ipsnare::inbox {

namespace {

using log::LogLevel;

// One look that found records queued: take them, send them, and tell the
// queue whether they landed.
repo::CycleOutcome sendQueued(const repo::UpdateContext& context, InboxWriter& writer,
                              const repo::UpdateSettings& settings, const std::string& inbox) {
  repo::CycleOutcome outcome;
  // One budget covers the whole send: building, pushing, the fetch and rebuild after a refusal,
  // and any compaction all draw on it.
  budget::CycleBudget budget = budget::CycleBudget::startingNow(
      context.options.cycle.budget, &context.events, context.events.alivePeriod());
  std::vector<trap::QueueAddr> records = context.queue.takeQueue();
  outcome.taken = records.size();
  // The flag can be up with nothing to take. The empty take is still acknowledged, so each return
  // from here closes the take with either acknowledgeTake or putBack.
  if (records.empty()) {
    context.queue.acknowledgeTake();
    return outcome;
  }
  log::logFormatted(LogLevel::Info, "Updating the inbox %s", inbox);
  // Works on a const reference, so records stays whole, duplicates included, for putBack. Five
  // records from three addresses give taken = 5 and, once landed, added = 3.
  const RecordsFiles files = recordsFiles(records);
  log::logMessage(LogLevel::Debug, "Pushing the changes");
  // Counted once per send, not per push: a send refused once and then landed counts one attempt
  // and one refusal. The counters are optional, hence the null checks.
  if (context.counters) context.counters->pushAttempted();
  const SendResult sent = writer.send(budget, files.files);
  outcome.pushesRefused = sent.refusals;
  if (context.counters)
    for (std::size_t i = 0; i < sent.refusals; ++i) context.counters->pushRefused();
  // Refusals don't decide the outcome: with one, the second push may still have landed; two mean
  // the send gave up as Refused.
  if (sent.refusals > 0)
    log::logFormatted(LogLevel::Warning,
                      "The inbox moved under this trap (reset by the merger?): the push was "
                      "refused %d times and built again on its new tip",
                      sent.refusals);
  // The take is acknowledged only after the push has landed; Refused and Failed both go on to
  // putBack below.
  if (sent.outcome == SendResult::Outcome::Landed) {
    context.queue.acknowledgeTake();
    outcome.added = files.addresses;
    log::logFormatted(LogLevel::Info, "Sent %d addresses to the inbox", files.addresses);
    log::logMessage(LogLevel::Info, "Update complete");
    return outcome;
  }
  // Nothing is lost: the records go back to the queue (and stay in the
  // journal) for the next look.
  const repo::OperatorText text = repo::describeGitFailure(sent.error, settings);
  log::logFormatted(LogLevel::Warning,
                    "Inbox update failed, keeping %d records for the next update: %s",
                    records.size(), text.settingsMistake ? text.text : sent.error.message);
  // Must come after the warning above, which still reads records.size(); the move gives the
  // contents away.
  context.queue.putBack(std::move(records));
  outcome.deferred = true;
  return outcome;
}

void runInboxTask(const repo::UpdateContext& context, const InboxSettings& inboxSettings,
                  std::stop_token stop, const git::Secrets& secrets) {
  const std::string& inbox = inboxSettings.name;
  const repo::UpdateSettings& settings = context.settings;
  log::logFormatted(LogLevel::Trace, "Initializing the inbox %s of %s", inbox,
                    git::redactUrlPassword(settings.url));
  if (settings.remote.credentialsInClear())
    log::logFormatted(LogLevel::Warning,
                      "The credentials for %s are sent over plain HTTP, unencrypted",
                      settings.remote.url);
  // The store holds the inbox's tip and the commits of the pushes since the
  // last compaction; the journal holds what matters, so it is made afresh
  // at every start, in a folder nobody else reads.
  const sys::PrivateFolder folder(inboxSettings.tempDir, "ipsnare-inbox");
  if (folder.path().empty())
    repo::raiseFatal("no temporary folder for the inbox's store could be made (TMPDIR or /tmp)");
  // Declaration order matters: writer keeps a reference to runner, whose store lies in folder, so
  // they are destroyed in reverse, the folder last.
  const git::GitRunner runner(settings.remote, folder.path() + "/store.git",
                              context.options.network, secrets);
  InboxWriter writer(runner, inbox);
  {
    budget::CycleBudget budget = budget::CycleBudget::startingNow(
        context.options.cycle.budget, &context.events, context.events.alivePeriod());
    // A missing inbox branch passes as success with an empty tip. A real failure ends the task
    // here, while the same failure in a later look just puts the records back.
    if (auto opened = writer.open(budget, settings.remote.url); !opened) {
      const repo::OperatorText text = repo::describeGitFailure(opened.failure(), settings);
      if (text.settingsMistake) repo::exitWithConfigError(text.text, secrets);
      repo::raiseFatal(opened.error());
    }
  }
  log::logFormatted(LogLevel::Debug, "The inbox %s is at %s", inbox,
                    writer.tip().empty() ? std::string("nothing yet") : writer.tip());
  for (bool first = true; !stop.stop_requested(); first = false) {
    // Lowered before sendQueued takes the records: the other way round, a flag raised between the
    // take and the lowering would be wiped and its records left waiting.
    const bool queued = context.queue.testAndLowerQueueUpdated();
    // Reported once, after the store has opened, even when nothing is queued.
    if (first) context.events.cloned();
    if (queued) {
      context.events.cycleStarted();
      context.events.cycleDone(sendQueued(context, writer, settings, inbox));
    }
    // The margin makes this budget outlast the pause it covers, so the wait ends first.
    budget::CycleBudget pause = budget::CycleBudget::startingNow(
        context.options.pause + repo::kPauseMargin, &context.events, context.events.alivePeriod());
    pause.wait(context.options.pause, stop);
  }
}

}  // namespace

void inboxRunner(const repo::UpdateContext& context, const InboxSettings& inbox,
                 std::stop_token stop) noexcept {
  // Declared outside the try so that the handlers can pass it on; it is still empty there if
  // reading the secrets is what threw.
  git::Secrets secrets;
  try {
    secrets = context.settings.secrets();
    runInboxTask(context, inbox, stop, secrets);
  } catch (const repo::FatalError& error) {
    repo::exitWithFatal(error.what(), error.frames(), secrets);
  } catch (const std::exception& error) {
    repo::exitWithFatal(error.what(), {}, secrets);
  } catch (...) {
    // The function is noexcept, so an exception of any other type must be caught here too, or it
    // would end in std::terminate.
    repo::exitWithFatal("unknown failure in the update task", {}, secrets);
  }
}

}  // namespace ipsnare::inbox

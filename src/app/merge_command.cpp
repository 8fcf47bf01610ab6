// The merger's process: its options, the settings' check, the metrics
// endpoint and the service manager, then the merger's task on the main
// thread.
#include "app/merge_command.hpp"

#include <unistd.h>

#include <csignal>
#include <string_view>

#include "app/config_check.hpp"
#include "app/notify_channel.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "enrich/geo.hpp"
#include "log/log.hpp"
#include "merger/merger_task.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/exposition.hpp"
#include "sys/fd_io.hpp"

namespace ipsnare::app {

namespace {

// READY=1 once the start-up checks passed, WATCHDOG=1 from inside every wait
// of a round (through its budget), and a status line after each round.
class MergerNotifier : public budget::AliveSink {
 public:
  MergerNotifier(std::string_view socket, std::chrono::microseconds watchdog) : channel_(socket) {
    // A quarter of the watchdog's interval is the period: 30 s gives 7500 ms. The lower bound
    // matters for tiny intervals: 2000 µs / 4 is 500 µs, which the cast cuts to 0 ms, and 0 here
    // means that no watchdog message is sent.
    if (channel_.open() && watchdog.count() > 0)
      period_ = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 4),
                         std::chrono::milliseconds(1));
  }
  void alive() override {
    if (period_.count() > 0) channel_.send("WATCHDOG=1");
  }
  std::chrono::milliseconds period() const { return period_; }
  void ready() { channel_.send("READY=1\nSTATUS=Merging"); }
  void status(const std::string& text) { channel_.send("STATUS=" + text); }

 private:
  NotifyChannel channel_;
  // Stays zero without a channel or a watchdog, which turns alive() into a no-op.
  std::chrono::milliseconds period_{0};
};

// Turns a round's report into the line the service manager shows. Merged, NothingNew and Refused
// return from the switch; the others leave it and share the failure text at the end.
std::string roundStatus(const merger::RoundReport& report) {
  switch (report.result) {
    case metrics::RoundResult::Merged:
      return "Last round added " + std::to_string(report.added) + " addresses; list " +
             std::to_string(report.listEntries) + " entries";
    case metrics::RoundResult::NothingNew:
      return "Last round: nothing new; list " + std::to_string(report.listEntries) + " entries";
    case metrics::RoundResult::Refused: return "Last round: the list push was refused";
    case metrics::RoundResult::Failed:
    case metrics::RoundResult::Count: break;
  }
  return "Last round failed: " + report.failure;
}

}  // namespace

std::string mergeHelpText() {
  return "Usage: ipsnare merge [--once]\n"
         "\n"
         "Merges the inboxes of traps that run with GIT_INBOX (branches traps/<name>)\n"
         "into the list: once a minute it reads their new records, adds every address no\n"
         "entry covers (with the report lines and the day's log, as a trap does), and\n"
         "pushes the list with its bookkeeping (branch ipsnare-merged/<GIT_BRANCH>) in\n"
         "one atomic push. Settings as the trap's: GIT_REPO, GIT_USER, GIT_PASS,\n"
         "GIT_BRANCH, REPO_FILE, REPO_LOG_DIR, METRICS_LISTEN.\n"
         "\n"
         "  --once  one round, then exit: 0 when it merged or found nothing new,\n"
         "          1 when it failed or its push was refused\n"
         "  --help  print this text and exit\n"
         "\n"
         "Exit status: 2 the remote could not be reached at start-up, 64 an unknown\n"
         "option, 78 a mistake in the settings.\n";
}

// Handles the arguments, checks the settings, then builds the metrics endpoint and the notifier
// and hands them to the merger's loop. The counters, databases and notifier are locals passed on
// by address or reference, so they have to stay alive until runMerger returns.
int runMergeCommand(std::span<char* const> args, const config::Settings& settings,
                    const config::EnvFileLoad& envFile, const BuiltIns& builtIns) {
  bool once = false;
  for (const char* argument : args) {
    const std::string_view text = argument;
    // Arguments are taken in order and the first decisive one answers: "--once --help" prints the
    // help, while "--bogus --help" is a usage error. The status is 1 when the help could not be
    // written.
    if (text == "--help") return sys::writeAll(STDOUT_FILENO, mergeHelpText()) == 0 ? 0 : 1;
    if (text == "--once") {
      once = true;
      continue;
    }
    (void)sys::writeAll(STDERR_FILENO, "ipsnare merge: unknown argument " + std::string(text) +
                                           "\n\n" + mergeHelpText());
    return kUsageStatus;
  }
  // Comes after the arguments, so that --help and a mistyped option are answered without looking
  // at the settings.
  startLogAndCheckSettings(settings, envFile, "Starting the merger");
  const repo::UpdateSettings update = updateSettingsOf(settings);

  // Declared before the endpoint, whose callback holds a reference to it: locals are destroyed in
  // reverse order, so the endpoint goes first and cannot be left with a dangling reference.
  metrics::MergerCounters counters;
  // The callback builds the text anew on each call, from a snapshot taken at that moment. An unset
  // METRICS_LISTEN is passed as an empty address.
  const auto endpoint = metrics::startEndpoint(settings.metricsListen.value_or(""), [&counters] {
    return metrics::mergerExposition(counters.snapshot(std::chrono::system_clock::now()),
                                     metrics::readProcessStats());
  });
  enrich::GeoDatabases databases(builtIns.databases);
  const repo::Enrichment enrichment{builtIns.resolvers, databases, nullptr};
  MergerNotifier notifier(settings.notifySocket, settings.watchdog);
  // The values are given by position and must follow MergerContext's own order. The notifier goes
  // in several times: as the sink for signs of life, as their period, and inside the two callbacks
  // that report readiness and each round's result.
  const merger::MergerContext context{
      update,
      enrichment,
      builtIns.merge,
      builtIns.update.network,
      settings.tempDir,
      &counters,
      &notifier,
      notifier.period(),
      [&notifier] { notifier.ready(); },
      [&notifier](const merger::RoundReport& report) { notifier.status(roundStatus(report)); }};
  // The merger's answer becomes the process's exit status.
  return merger::runMerger(context, {}, once);
}

}  // namespace ipsnare::app

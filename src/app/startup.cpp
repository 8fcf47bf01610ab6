// Start-up: the environment file, the log threshold, the update task and one
// listener per LISTEN element; then the main thread blocks for ever.
#include "app/startup.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/config_check.hpp"
#include "app/metrics_wiring.hpp"
#include "app/service_notifier.hpp"
#include "config/env_file.hpp"
#include "enrich/geo.hpp"
#include "inbox/inbox_task.hpp"
#include "log/log.hpp"
#include "metrics/endpoint.hpp"
#include "repo/update_task.hpp"
#include "trap/listener.hpp"

namespace ipsnare::app {

std::vector<std::string> splitListen(std::string_view value) {
  // Every "," splits, empty elements stay and nothing is trimmed: "" gives
  // one empty element (all addresses, any port), ":1," gives ":1" and "".
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      return out;
    }
    out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

void keepSecretsInProcess() {
  // No core file and no ptrace by other users: the process holds the git
  // password in memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void warnAboutReadableEnvFile() {
  struct stat info {};
  if (::stat(".env", &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 044) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  log::logFormatted(log::LogLevel::Warning,
                    "The file .env is readable by other users (mode %s); it may hold GIT_PASS, "
                    "keep it to its owner (0600)",
                    std::string(mode));
}

void runApplication(const BuiltIns& builtIns) {
  keepSecretsInProcess();
  // Before any record: the loader may fill in variables the tasks read.
  const config::EnvFileLoad envFile = config::loadEnvFile();

  // A closed stderr pipe or a peer gone in the middle of a git push must be
  // an error return, not the end of a trap that is meant to run for years.
  std::signal(SIGPIPE, SIG_IGN);

  log::setLogLevel(log::LogLevel::Trace);
  log::logMessage(log::LogLevel::Info, "Starting the application");
  const ConfigValues settings = ConfigValues::fromEnvironment();
  if (auto finding = envFileFinding(envFile, settings.workingDirectory);
      finding && finding->verdict == ConfigFinding::Verdict::Warning)
    log::logMessage(log::LogLevel::Warning, finding->text);
  warnAboutReadableEnvFile();
  // A mistake in the settings ends the process here (status 78), before the
  // journal, the working copy or a port is touched: restarting cannot help.
  stopOnConfigMistakes(checkConfiguration(settings));

  // The objects the tasks share; this function never returns, so they live
  // as long as the process.
  trap::Journal journal(builtIns.journal);
  trap::PendingQueue queue(builtIns.queue, &journal);
  // What an earlier run trapped but did not push waits again, before any
  // listener accepts.
  queue.restore();
  metrics::Counters counters;
  enrich::ProvisionSettings provision = builtIns.databases;
  provision.counters = &counters;
  enrich::GeoDatabases databases(std::move(provision));
  ServiceNotifier notifier(queue);
  CycleCounting cycleCounting(counters);
  TaskEventsFanOut events({&notifier, &cycleCounting});
  const repo::UpdateContext update{
      queue, {builtIns.resolvers, databases, &counters}, builtIns.update, events, &counters};

  // Read before the update task starts: it takes GIT_PASS out of the
  // environment, and a getenv running beside an unsetenv may miss a
  // variable.
  const char* listenValue = std::getenv("LISTEN");
  const std::string listen = listenValue ? listenValue : "";
  const char* metricsValue = std::getenv("METRICS_LISTEN");
  // Unset or empty: no socket at all. One that cannot listen is a warning.
  const auto endpoint = metrics::startEndpoint(
      metricsValue ? metricsValue : "",
      [&counters, &queue, &journal] { return metricsText(counters, queue, &journal); });

  // Inbox mode: the records go to the trap's own branch instead of the
  // list (checked above).
  const char* inboxValue = std::getenv("GIT_INBOX");
  const std::string inbox = inboxValue ? inboxValue : "";

  std::vector<std::jthread> tasks;
  tasks.emplace_back([&update, &inbox](std::stop_token stop) {
    if (inbox.empty())
      repo::updateRunner(update, stop);
    else
      inbox::inboxRunner(update, inbox, stop);
  });

  // Every socket listens before any listener task starts; one that cannot
  // ends the process here, with its fatal record.
  std::vector<trap::Listener> listeners;
  for (std::string& address : splitListen(listen))
    listeners.push_back(trap::listen(std::move(address), &counters));
  for (const trap::Listener& listener : listeners)
    tasks.emplace_back([&listener, &queue] { trap::runListener(listener, queue); });
  notifier.listening();

  // Nothing ever ends the tasks; the process ends by a signal or an exit
  // from one of them.
  for (;;) pause();
}

}  // namespace ipsnare::app

// Start-up: the command line, the environment file and the settings, the
// log threshold and the checks; then the shared objects, every socket, and
// last the tasks. The main thread then blocks for ever.
#include "app/startup.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include "app/check_option.hpp"
#include "app/config_check.hpp"
#include "app/export_command.hpp"
#include "app/merge_command.hpp"
#include "app/options.hpp"
#include "app/version.hpp"
#include "git/remote_access.hpp"
#include "log/log.hpp"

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

repo::UpdateSettings updateSettingsOf(const config::Settings& settings) {
  repo::UpdateSettings update;
  update.url = settings.gitRepo.value_or("");
  update.remote = git::remoteAccess(update.url, settings.gitUser.value_or(""), settings.gitPass);
  update.remote.connection = settings.connection;
  update.branch = settings.gitBranch.value_or("");
  update.repoFile = settings.repoFile.value_or("");
  update.logDir = settings.repoLogDir.value_or("");
  return update;
}

namespace {

enrich::ProvisionSettings countedProvision(enrich::ProvisionSettings provision,
                                           metrics::Counters& counters) {
  provision.counters = &counters;
  return provision;
}

}  // namespace

Application::Application(const config::Settings& settings, const BuiltIns& builtIns)
    : journal_(builtIns.journal),
      queue_(builtIns.queue, &journal_),
      databases_(countedProvision(builtIns.databases, counters_)),
      notifier_(settings.notifySocket, settings.watchdog, counters_, queue_),
      cycleCounting_(counters_),
      // The counters first: the status the notifier sends reads them.
      events_({&cycleCounting_, &notifier_}),
      updateSettings_(updateSettingsOf(settings)),
      update_{updateSettings_, queue_,  {builtIns.resolvers, databases_, &counters_},
              builtIns.update, events_, &counters_},
      inbox_{settings.gitInbox.value_or(""), settings.tempDir} {
  // What an earlier run trapped but did not push waits again, before any
  // listener accepts.
  queue_.restore();
  // Unset or empty: no socket at all. One that cannot listen is a warning.
  endpoint_ = metrics::startEndpoint(settings.metricsListen.value_or(""),
                                     [this] { return metricsText(counters_, queue_, &journal_); });
  // Every socket listens before any task starts; one that cannot ends the
  // process here, with its fatal record, before the update task has removed
  // or cloned the working copy.
  for (std::string& address : splitListen(settings.listen.value_or("")))
    listeners_.push_back(trap::listen(std::move(address), &counters_));
}

void Application::start() {
  // Every socket listens and the journal is restored: the trap traps from
  // here on (connections wait in the sockets' queues for their tasks),
  // whatever the remote does.
  notifier_.listening();
  // In inbox mode the records go to the trap's own branch instead of the
  // list.
  updateTask_ = std::jthread([this](std::stop_token stop) {
    if (inbox_.name.empty())
      repo::updateRunner(update_, stop);
    else
      inbox::inboxRunner(update_, inbox_, stop);
  });
  for (const trap::Listener& listener : listeners_)
    listenerTasks_.emplace_back(
        [this, &listener](std::stop_token stop) { trap::runListener(listener, queue_, stop); });
}

Application::~Application() {
  // The listeners first: nothing is queued once the update task is gone.
  for (std::jthread& task : listenerTasks_) task.request_stop();
  listenerTasks_.clear();
  updateTask_.request_stop();
  if (updateTask_.joinable()) updateTask_.join();
}

std::unique_ptr<Application> startApplication(const config::Settings& settings,
                                              const BuiltIns& builtIns) {
  std::unique_ptr<Application> application(new Application(settings, builtIns));
  application->start();
  return application;
}

void startLogAndCheckSettings(const config::Settings& settings, const config::EnvFileLoad& envFile,
                              std::string_view firstLine) {
  // A closed stderr pipe or a peer gone in the middle of a git push must be
  // an error return, not the end of a process that is meant to run for
  // years.
  std::signal(SIGPIPE, SIG_IGN);

  log::setLogLevel(log::LogLevel::Trace);
  log::logMessage(log::LogLevel::Info, std::string(firstLine));
  if (auto finding = envFileFinding(envFile, settings.workingDirectory);
      finding && finding->verdict == ConfigFinding::Verdict::Warning)
    log::logMessage(log::LogLevel::Warning, finding->text);
  warnAboutReadableEnvFile();
  // A mistake in the settings ends the process here (status 78), before the
  // journal, the working copy or a port is touched: restarting cannot help.
  stopOnConfigMistakes(checkConfiguration(settings), updateSettingsOf(settings).secrets());
}

void runApplication(const config::Settings& settings, const config::EnvFileLoad& envFile,
                    const BuiltIns& builtIns) {
  startLogAndCheckSettings(settings, envFile, "Starting the application");

  // Never destroyed: the process ends by a signal or an exit from one of
  // the tasks.
  const std::unique_ptr<Application> application = startApplication(settings, builtIns);
  for (;;) ::pause();
}

int runProcess(std::span<char* const> argv, const BuiltIns& builtIns) {
  const Options options = readOptions(argv);
  if (options.action != Action::Run && options.action != Action::Check &&
      options.action != Action::Export && options.action != Action::Merge)
    return answerInformationOption(options);
  keepSecretsInProcess();
  // Before any record and before any other thread: the loader fills in
  // what the environment lacks, then the settings are read once, and the
  // password leaves the environment.
  const config::EnvFileLoad envFile = config::loadEnvFile();
  const config::Settings settings = config::readSettings();
  if (options.action == Action::Check) return runCheckOption(settings, envFile, builtIns);
  if (options.action == Action::Export) return runExportCommand(argv.subspan(2), settings, envFile);
  if (options.action == Action::Merge)
    return runMergeCommand(argv.subspan(2), settings, envFile, builtIns);
  runApplication(settings, envFile, builtIns);
}

}  // namespace ipsnare::app

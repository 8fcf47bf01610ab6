// Start-up: one step over one settings value. The journal is restored and
// every socket (each listener's and the metrics endpoint's) listens before
// any task starts: a listen address that cannot listen ends the process
// before the update task has touched the working copy or asked the remote.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/built_ins.hpp"
#include "app/metrics_wiring.hpp"
#include "app/service_notifier.hpp"
#include "config/env_file.hpp"
#include "config/settings.hpp"
#include "enrich/geo.hpp"
#include "inbox/inbox_task.hpp"
#include "metrics/counters.hpp"
#include "metrics/endpoint.hpp"
#include "repo/update_task.hpp"
#include "trap/journal.hpp"
#include "trap/listener.hpp"
#include "trap/queue.hpp"

namespace ipsnare::app {

// The whole process after its first line, for ipsnare and for the test
// build, which passes its built-in values: the command line, then ".env" and
// the settings (read and scrubbed here, on the only thread there is), then
// --check or the trap. Answers the exit status; the trap never returns.
int runProcess(std::span<char* const> argv, const BuiltIns& builtIns = {});

// The running trap: the shared objects, the sockets and the tasks that use
// them.
class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Stops the listener tasks and the update task and waits for them. The
  // product never gets here; tests do.
  ~Application();

  const metrics::Counters& counters() const { return counters_; }
  trap::PendingQueue& queue() { return queue_; }

 private:
  friend std::unique_ptr<Application> startApplication(const config::Settings&, const BuiltIns&);
  Application(const config::Settings& settings, const BuiltIns& builtIns);
  void start();

  trap::Journal journal_;
  trap::PendingQueue queue_;
  metrics::Counters counters_;
  enrich::GeoDatabases databases_;
  ServiceNotifier notifier_;
  CycleCounting cycleCounting_;
  TaskEventsFanOut events_;
  const repo::UpdateSettings updateSettings_;
  const repo::UpdateContext update_;
  const inbox::InboxSettings inbox_;  // no name: the update task writes the list
  std::unique_ptr<metrics::Endpoint> endpoint_;
  std::vector<trap::Listener> listeners_;
  // Declared last, so that they stop before anything they use goes.
  std::jthread updateTask_;
  std::vector<std::jthread> listenerTasks_;
};

// Restores the journal, binds every listener and the metrics endpoint, then
// starts the update task and the listener tasks, and tells the service
// manager the trap listens. A listener that cannot listen ends the process
// (status 1) before any task starts. The settings must hold no mistake
// (see checkConfiguration).
std::unique_ptr<Application> startApplication(const config::Settings& settings,
                                              const BuiltIns& builtIns);

// The trap: logs that it starts, stops on a mistake in the settings (status
// 78, before anything is touched), starts the application and blocks for
// ever.
[[noreturn]] void runApplication(const config::Settings& settings,
                                 const config::EnvFileLoad& envFile, const BuiltIns& builtIns);

// The update task's part of the settings.
repo::UpdateSettings updateSettingsOf(const config::Settings& settings);

// The start of a long-running process (the trap, the merger): the log at
// trace with its first line, the warnings about .env, then the check of the
// settings, which ends the process with status 78 on a mistake.
void startLogAndCheckSettings(const config::Settings& settings, const config::EnvFileLoad& envFile,
                              std::string_view firstLine);

// Makes the process non-dumpable (no core, no ptrace by other users).
void keepSecretsInProcess();

// A warning when ".env" is readable by group or others.
void warnAboutReadableEnvFile();

// The LISTEN value cut at every ",", exactly as written.
std::vector<std::string> splitListen(std::string_view value);

}  // namespace ipsnare::app

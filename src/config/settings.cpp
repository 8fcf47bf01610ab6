// Reading the settings from the environment, once.
#include "config/settings.hpp"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace ipsnare::config {
namespace {

// Every read here runs on the main thread before any other thread exists,
// and nothing writes the environment afterwards.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string currentDirectory() {
  const std::unique_ptr<char, decltype(&std::free)> path(::getcwd(nullptr, 0), &std::free);
  return path ? std::string(path.get()) : std::string(".");
}

}  // namespace

Settings readSettings() {
  Settings s;
  s.listen = variable("LISTEN");
  s.gitRepo = variable("GIT_REPO");
  s.gitUser = variable("GIT_USER");
  if (char* password = std::getenv("GIT_PASS")) {  // NOLINT(concurrency-mt-unsafe)
    s.gitPass = password;
    ::explicit_bzero(password, std::strlen(password));
  }
  ::unsetenv("GIT_PASS");  // NOLINT(concurrency-mt-unsafe): no other thread yet
  s.gitBranch = variable("GIT_BRANCH");
  s.repoFile = variable("REPO_FILE");
  s.repoLogDir = variable("REPO_LOG_DIR");
  s.metricsListen = variable("METRICS_LISTEN");
  s.gitInbox = variable("GIT_INBOX");
  for (const char* name : kConnectionVariables)
    if (auto value = variable(name)) s.connection[name] = std::move(*value);

  s.notifySocket = variable("NOTIFY_SOCKET").value_or("");
  // libsystemd reads the watchdog's two variables and knows whether they
  // are meant for this process (WATCHDOG_PID).
  std::uint64_t usec = 0;
  if (!s.notifySocket.empty() && sd_watchdog_enabled(0, &usec) > 0)
    s.watchdog = std::chrono::microseconds(usec);

  if (auto tmp = variable("TMPDIR"); tmp && !tmp->empty()) s.tempDir = *tmp;
  s.workingDirectory = currentDirectory();
  return s;
}

}  // namespace ipsnare::config

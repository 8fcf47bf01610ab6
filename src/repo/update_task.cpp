// The update task body: settings, clone, then look-and-pause for ever; the
// one place where the fatal path is caught.
#include "repo/update_task.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "repo/fatal_error.hpp"
#include "repo/git_client.hpp"
#include "repo/redact.hpp"
#include "repo/update_cycle.hpp"
#include "trap/queue.hpp"

namespace ipsnare::repo {

namespace {

constexpr const char* kWorkingCopyFolder = "repo";

std::atomic<std::chrono::milliseconds::rep> pauseMs{kUpdatePause.count()};

std::function<void()>& beforePushHook() {
  static std::function<void()> hook;
  return hook;
}

std::string readVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

[[noreturn]] void runUpdateTask() {
  // Read once, in this order, and used as read.
  const std::string url = readVariable("GIT_REPO");
  git::Credentials credentials;
  credentials.user = readVariable("GIT_USER");
  credentials.password = readVariable("GIT_PASS");
  const std::string branch = readVariable("GIT_BRANCH");
  const std::string repoFile = readVariable("REPO_FILE");

  addSecret(credentials.password);
  addSecret(urlPassword(url));
  addSecret(percentDecode(urlPassword(url)));

  log::logFormatted(log::LogLevel::Trace, "Initializing the repository %s", redactUrlPassword(url));
  if (!credentials.present()) credentials = {};

  std::error_code ignored;
  std::filesystem::remove_all(kWorkingCopyFolder, ignored);

  git::initLibrary();
  const git::Repository repo =
      valueOrFatal(git::cloneRepository(url, kWorkingCopyFolder, credentials));

  for (;;) {
    if (trap::testAndLowerQueueUpdated()) update(repo.get(), branch, credentials, repoFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs.load()));
  }
}

}  // namespace

void updateRunner() {
  try {
    runUpdateTask();
  } catch (const FatalError& error) {
    exitWithFatal(error.what(), error.frames());
  } catch (const std::exception& error) {
    // A decoder or allocation failure that was not turned into a Result.
    exitWithFatal(error.what(), {});
  }
}

namespace testing {
void setUpdatePause(std::chrono::milliseconds pause) { pauseMs.store(pause.count()); }
void setBeforePushHook(std::function<void()> hook) { beforePushHook() = std::move(hook); }
void runBeforePushHook() {
  if (beforePushHook()) beforePushHook()();
}
}  // namespace testing

}  // namespace ipsnare::repo

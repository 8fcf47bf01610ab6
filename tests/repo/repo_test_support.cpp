// Set-up of the update task's end-to-end tests.
#include "repo/repo_test_support.hpp"

#include <filesystem>
#include <thread>

#include "fixtures/app_under_test.hpp"
#include "fixtures/test_namespace.hpp"

namespace ipsnare::repotest {

using namespace fixtures;

void RepoEndToEnd::SetUp() {
  if (!inTestNamespace()) GTEST_SKIP() << "needs the test network namespace (IPSNARE_NETNS=1)";
  // Peers from the documentation ranges; the system resolver must not leave
  // the namespace either.
  ASSERT_EQ(preparePeersAndResolver(tmp_.path()), "");
  remotes_ = tmp_ / "remotes";
  std::filesystem::create_directories(remotes_);
  std::filesystem::create_directories(workDir());
}

void RepoEndToEnd::TearDown() {
  app_.reset();
  server_.reset();
  releaseResolver();
}

void RepoEndToEnd::startServer(const std::string& user, const std::string& password) {
  server_ = std::make_unique<GitHttpServer>(remotes_, user, password, tmp_.path());
}

std::string RepoEndToEnd::bare(const std::string& name) const {
  return remotes_ + "/" + name + ".git";
}

std::map<std::string, std::string> RepoEndToEnd::defaultEnv(const std::string& repoFile) const {
  return underTestEnv(server_->url("list"), kUser, kPassword, repoFile, kListenPort);
}

void RepoEndToEnd::startApp(const std::map<std::string, std::string>& env,
                            const std::vector<std::string>& extraArgs, int pauseMs) {
  app_ = std::make_unique<TestProcess>(underTestArgv(pauseMs, extraArgs), env, workDir(),
                                       stdoutPath(), stderrPath());
}

void RepoEndToEnd::trap(const std::string& address) {
  ASSERT_EQ(knockAndWaitForLog(address, kListenPort, stderrPath()), "");
}

bool RepoEndToEnd::waitLog(const std::string& text, int seconds) {
  return waitForText(stderrPath(), text, std::chrono::seconds(seconds));
}

void RepoEndToEnd::waitCloned() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cloneComplete(workDir())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The first look comes right after the clone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

int RepoEndToEnd::exitCode(int seconds) { return app_->exitCode(std::chrono::seconds(seconds)); }

}  // namespace ipsnare::repotest

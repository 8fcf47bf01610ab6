// Set-up of the update task's end-to-end tests.
#include "repo/repo_test_support.hpp"
#include "fixtures/test_namespace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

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
  return {{"LISTEN", ":" + std::to_string(kListenPort)},
          {"GIT_REPO", server_->url("list")},
          {"GIT_USER", kUser},
          {"GIT_PASS", kPassword},
          {"GIT_BRANCH", "main"},
          {"REPO_FILE", repoFile}};
}

void RepoEndToEnd::startApp(const std::map<std::string, std::string>& env,
                            const std::vector<std::string>& extraArgs, int pauseMs) {
  std::vector<std::string> argv = {
      IPSNARE_BINARY_DIR "/ipsnare_under_test", "--update-pause-ms=" + std::to_string(pauseMs),
      "--public-resolvers=127.0.0.1,127.0.0.1,127.0.0.1", "--mirror-base=http://127.0.0.1:9/"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  app_ = std::make_unique<TestProcess>(argv, env, workDir(), stdoutPath(), stderrPath());
}

void RepoEndToEnd::trap(const std::string& address) {
  const std::size_t before = countText(stderrPath(), "Got request from " + address + ":");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in remote = local;
  remote.sin_port = htons(kListenPort);
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  ASSERT_TRUE(connected) << "the trap does not listen";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (countText(stderrPath(), "Got request from " + address + ":") <= before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no log line for " << address;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool RepoEndToEnd::waitLog(const std::string& text, int seconds) {
  return waitForText(stderrPath(), text, std::chrono::seconds(seconds));
}

void RepoEndToEnd::waitCloned() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fileExists(workDir() + "/repo/.git/HEAD") ||
         fileExists(workDir() + "/repo/.git/index.lock") ||
         !fileExists(workDir() + "/repo/.git/index")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The first look comes right after the clone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

int RepoEndToEnd::exitCode(int seconds) { return app_->exitCode(std::chrono::seconds(seconds)); }


}  // namespace ipsnare::repotest

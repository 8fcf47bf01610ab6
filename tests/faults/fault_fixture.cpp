// Set-up of the fault tests.
#include "faults/fault_fixture.hpp"
#include "fixtures/test_namespace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace ipsnare::faults {

using namespace fixtures;

void FaultTest::SetUp() {
  if (!inTestNamespace()) GTEST_SKIP() << "needs the test network namespace (IPSNARE_NETNS=1)";
  ASSERT_EQ(preparePeersAndResolver(tmp_.path()), "");
  remotes_ = tmp_ / "remotes";
  std::filesystem::create_directories(remotes_);
  std::filesystem::create_directories(workDir());
}

void FaultTest::TearDown() {
  app_.reset();
  server_.reset();
  releaseResolver();
}

void FaultTest::setResolvConf(const std::string& content) {
  // The bind mount follows the file, so rewriting it in place is enough.
  writeFile(tmp_ / "resolv.conf", content);
}

void FaultTest::startServer() {
  server_.reset();
  static int starts = 0;
  const std::string out = tmp_ / ("git-server-" + std::to_string(++starts) + ".out");
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "python3",
                                   IPSNARE_SOURCE_DIR "/tests/fixtures/git_http_server.py",
                                   "--root",
                                   remotes_,
                                   "--request-log",
                                   tmp_ / "git-requests.jsonl",
                                   "--user",
                                   kUser,
                                   "--password",
                                   kPassword,
                                   "--port",
                                   std::to_string(serverPort_)};
  server_ = std::make_unique<TestProcess>(argv, std::map<std::string, std::string>{}, tmp_.path(),
                                          out, out + ".err");
  ASSERT_TRUE(waitForText(out, "\n", std::chrono::seconds(20))) << readFile(out + ".err");
  serverPort_ = std::stoi(readFile(out).substr(5));
}

void FaultTest::killServer() { server_.reset(); }

std::string FaultTest::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(serverPort_) + "/" + name + ".git";
}

std::string FaultTest::bare(const std::string& name) const {
  return remotes_ + "/" + name + ".git";
}

std::map<std::string, std::string> FaultTest::defaultEnv(const std::string& repoFile) const {
  return {{"LISTEN", ":" + std::to_string(kListenPort)},
          {"GIT_REPO", url()},
          {"GIT_USER", kUser},
          {"GIT_PASS", kPassword},
          {"GIT_BRANCH", "main"},
          {"REPO_FILE", repoFile}};
}

std::vector<std::string> FaultTest::loopbackEnrichment() const {
  return {"--public-resolvers=127.0.0.1,127.0.0.1,127.0.0.1", "--mirror-base=http://127.0.0.1:9/"};
}

void FaultTest::startApp(const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& extraArgs, int pauseMs) {
  app_.reset();
  ++runs_;
  // A working copy left by an earlier run gets a mark, so waitCloned can
  // tell it from the fresh clone that replaces it.
  if (fileExists(workDir() + "/repo")) writeFile(staleMark(), "");
  std::vector<std::string> argv = {IPSNARE_BINARY_DIR "/ipsnare_under_test",
                                   "--update-pause-ms=" + std::to_string(pauseMs)};
  // Later flags win, so a test's own enrichment endpoints replace these.
  for (const auto& arg : loopbackEnrichment()) argv.push_back(arg);
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  app_ = std::make_unique<TestProcess>(argv, env, workDir(), stdoutPath(), stderrPath());
}

void FaultTest::trap(const std::string& address) {
  const std::string line = "Got request from " + address + ":";
  const std::size_t before = countText(stderrPath(), line);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &local.sin_addr), 1);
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
  while (countText(stderrPath(), line) <= before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no log line for " << address;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FaultTest::waitLog(const std::string& text, std::size_t count, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (countText(stderrPath(), text) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void FaultTest::waitCloned() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The clone is complete once its index exists and is not being written.
  while (fileExists(staleMark()) || !fileExists(workDir() + "/repo/.git/index") ||
         fileExists(workDir() + "/repo/.git/index.lock")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
    ASSERT_TRUE(running()) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The first look comes right after the clone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

int FaultTest::exitCode(int seconds) { return app_->exitCode(std::chrono::seconds(seconds)); }

bool FaultTest::running() { return !app_->waitExit(std::chrono::milliseconds(0)).has_value(); }


std::optional<std::string> lineAfter(const std::string& text, const std::string& start) {
  const auto pos = text.find(start);
  if (pos == std::string::npos) return std::nullopt;
  const auto from = pos + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

std::string expectFatalText(const std::string& err) {
  const auto panic = err.find("panic: ");
  if (panic == std::string::npos) {
    ADD_FAILURE() << "no fatal text in:\n" << err;
    return {};
  }
  EXPECT_TRUE(panic == 0 || err[panic - 1] == '\n') << "the fatal text starts mid-line:\n" << err;
  // Everything before it is whole log records.
  for (std::size_t pos = 0; pos < panic;) {
    const auto end = err.find('\n', pos);
    const std::string line = err.substr(pos, end - pos);
    EXPECT_EQ(line.rfind("time=", 0), 0u) << "not a log record: " << line;
    pos = end + 1;
  }
  const std::string fatal = err.substr(panic);
  const auto firstEnd = fatal.find('\n');
  const std::string message = fatal.substr(7, firstEnd - 7);
  EXPECT_FALSE(message.empty()) << fatal;
  EXPECT_EQ(fatal.substr(firstEnd, 2), "\n\n") << "no empty line after the message:\n" << fatal;
  const std::string trace = fatal.substr(std::min(fatal.size(), firstEnd + 2));
  EXPECT_FALSE(trace.empty()) << "no trace:\n" << fatal;
  EXPECT_EQ(trace.back(), '\n') << fatal;
  for (std::size_t pos = 0; pos < trace.size();) {
    const auto end = trace.find('\n', pos);
    const std::string line = trace.substr(pos, end - pos);
    EXPECT_TRUE(line.size() > 1 && line[0] == '\t') << "not a trace line: '" << line << "'";
    pos = end == std::string::npos ? trace.size() : end + 1;
  }
  // The fatal path writes no log record of its own.
  EXPECT_EQ(err.find("level=panic"), std::string::npos) << err;
  EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
  return message;
}

std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ipsnare::faults

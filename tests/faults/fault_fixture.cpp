// Set-up of the fault tests.
#include "faults/fault_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "fixtures/app_under_test.hpp"
#include "fixtures/test_namespace.hpp"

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
  server_ = std::make_unique<GitHttpServer>(remotes_, kUser, kPassword, tmp_.path(), serverPort_);
  serverPort_ = server_->port();
}

void FaultTest::killServer() { server_.reset(); }

std::string FaultTest::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(serverPort_) + "/" + name + ".git";
}

std::string FaultTest::bare(const std::string& name) const {
  return remotes_ + "/" + name + ".git";
}

std::map<std::string, std::string> FaultTest::defaultEnv(const std::string& repoFile) const {
  return underTestEnv(url(), kUser, kPassword, repoFile, kListenPort);
}

void FaultTest::startApp(const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& extraArgs, int pauseMs) {
  app_.reset();
  ++runs_;
  // A working copy left by an earlier run gets a mark, so waitCloned can
  // tell it from the fresh clone that replaces it.
  if (fileExists(workDir() + "/repo")) writeFile(staleMark(), "");
  app_ = std::make_unique<TestProcess>(underTestArgv(pauseMs, extraArgs), env, workDir(),
                                       stdoutPath(), stderrPath());
}

void FaultTest::trap(const std::string& address) {
  ASSERT_EQ(knockAndWaitForLog(address, kListenPort, stderrPath()), "");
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
  while (fileExists(staleMark()) || !cloneComplete(workDir())) {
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

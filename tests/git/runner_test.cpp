// The runner's children: what they hold and that they end with the trap.
// Each case runs the real git program with an alias that reports from
// inside, as any helper git starts would see it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/test_process.hpp"
#include "git/remote_access.hpp"
#include "git/runner.hpp"

namespace ipsnare::git {
namespace {

using fixtures::TempDir;

// A step that runs the shell command as a git alias, outside any
// repository.
Step aliasStep(const std::string& command, bool remote) {
  Step step;
  step.name = "probe";
  step.inRepository = false;
  step.remote = remote;
  step.args = {"-c", "alias.probe=!" + command, "probe"};
  return step;
}

std::string oneLine(const std::string& listing) {
  std::string line;
  for (const auto& entry : fixtures::splitLines(listing)) line += (line.empty() ? "" : " ") + entry;
  return line;
}

// Only a step that talks to the remote gets the credentials' descriptor;
// git, whatever it starts, and the keeper above it hold nothing else.
TEST(GitChild, HoldsStandardDescriptorsAndTheCredentialsOnlyForTheRemote) {
  TempDir dir;
  const RemoteAccess remote = remoteAccess("http://127.0.0.1:9/list.git", "robot", "s3cret");
  const Secrets secrets;
  const GitRunner runner(remote, dir.path(), NetworkLimits{}, secrets, -1);
  // git is the alias shell's parent, the keeper git's.
  const std::string report =
      "f() { k=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$PPID/status); ls /proc/$PPID/fd; "
      "echo -; ls /proc/$$/fd; echo -; ls /proc/$k/fd; }; f";
  struct Case {
    bool remote;
    const char* git;
    const char* helper;
  } cases[] = {
      {false, "0 1 2", "0 1 2"},
      {true, "0 1 2 3", "0 1 2 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote ? "remote step" : "local step");
    auto budget = budget::CycleBudget::unbounded();
    const auto ran = runner.run(budget, aliasStep(report, c.remote));
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_EQ(ran->status, 0) << ran->err;
    const std::string& out = ran->out;
    const auto first = out.find("-\n"), second = out.find("-\n", first + 2);
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_EQ(oneLine(out.substr(0, first)), c.git);
    EXPECT_EQ(oneLine(out.substr(first + 2, second - first - 2)), c.helper);
    EXPECT_EQ(oneLine(out.substr(second + 2)), "") << "the keeper holds a descriptor";
  }
}

// A local step cannot reach the remote, not even for an object a partial
// clone would fetch on demand: git's transports are closed to it.
TEST(GitChild, LocalStepCannotStartATransport) {
  TempDir dir;
  const Secrets secrets;
  const GitRunner runner(RemoteAccess{}, dir.path(), NetworkLimits{}, secrets, -1);
  auto budget = budget::CycleBudget::unbounded();
  Step step;
  step.name = "ls-remote";
  step.inRepository = false;
  step.args = {"ls-remote", "http://127.0.0.1:9/list.git"};
  const auto ran = runner.run(budget, step);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_NE(ran->status, 0);
  EXPECT_NE(ran->err.find("transport 'http' not allowed"), std::string::npos) << ran->err;
}

bool anyProcessMatches(const std::string& pattern) {
  std::string found;
  fixtures::runShell("pgrep -f " + fixtures::shellQuote(pattern) + " || true", &found);
  return !found.empty();
}

// Whatever ends the trap, SIGKILL included, git and every helper it started
// end too: here a shell that git runs, with one helper in the background
// and one it waits for, each meant to sleep for five minutes.
TEST(GitChild, NothingStartedOutlivesTheTrap) {
  TempDir dir;
  const std::string marker = dir / "started";
  // The fraction names this run's sleeps among any other on the machine.
  const std::string nap = "sleep 300." + std::to_string(::getpid());
  const pid_t trap = ::fork();
  ASSERT_GE(trap, 0);
  if (trap == 0) {
    const Secrets secrets;
    const GitRunner runner(RemoteAccess{}, dir.path(), NetworkLimits{}, secrets, -1);
    auto budget = budget::CycleBudget::unbounded();
    (void)runner.run(budget, aliasStep(nap + " & touch " + marker + "; " + nap, false));
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(marker));
  const std::string pattern = "[s]" + nap.substr(1) + "$";
  ASSERT_TRUE(anyProcessMatches(pattern));
  ASSERT_EQ(::kill(trap, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(trap, &status, 0), trap);
  // The group is killed at once; the bound only keeps a broken build from
  // hanging the suite.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (anyProcessMatches(pattern) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(anyProcessMatches(pattern)) << "a helper outlived the trap";
  EXPECT_FALSE(anyProcessMatches("[g]it -c .*alias.probe=!" + nap)) << "git outlived the trap";
}

}  // namespace
}  // namespace ipsnare::git

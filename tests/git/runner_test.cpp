// The runner's children: what they hold and that they end with the trap.
// Each case runs the real git program with an alias that reports from
// inside, as any helper git starts would see it.
#include "git/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_process.hpp"
#include "git/remote_access.hpp"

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

// A git child that outlives its deadline is ended with its whole process
// group, the failure says so, and nothing is left behind: no process, no
// descriptor.
TEST(GitRunner, DeadlineEndsTheProcessGroupAndLeavesNoDescriptor) {
  TempDir dir;
  const auto countFds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  NetworkLimits limits;
  limits.operation = std::chrono::milliseconds(1500);
  const Secrets secrets;
  const GitRunner runner(RemoteAccess{}, dir.path(), limits, secrets);
  const std::size_t fdsBefore = countFds();
  // A helper that git starts and that would sleep for a minute; the
  // fraction names this run's sleep among any other test's on the machine.
  const std::string marker = dir / "started";
  const std::string nap = "sleep 60." + std::to_string(::getpid());
  Step step;
  step.name = "hold";
  step.inRepository = false;
  step.remote = true;  // the operation limit is the remote's
  step.args = {"-c", "alias.hold=!touch " + marker + "; " + nap, "hold"};
  auto budget = budget::CycleBudget::unbounded();
  const auto start = std::chrono::steady_clock::now();
  const auto ran = runner.run(budget, step);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.failure().kind, FailureKind::Unreachable);
  EXPECT_EQ(ran.error().rfind("hold: no end within the time allowed (1 s", 0), 0u) << ran.error();
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::string left;
  fixtures::runShell("pgrep -f '[s]" + nap.substr(1) + "$' || true", &left);
  EXPECT_EQ(left, "");
  EXPECT_EQ(countFds(), fdsBefore);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left to reap";
}

// The trap's proxy and certificate settings reach git as libcurl reads them
// for the database download; what git's libcurl does not read is turned
// into git's own names, and the test build's CA file comes first.
TEST(GitRunner, ConnectionSettingsReachGitUnderTheNamesItReads) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> set;
    std::string caFile;
    std::vector<std::string> expected;  // "NAME=value" lines of git's environment
    std::vector<std::string> absent;    // names git must not get
  } cases[] = {
      {"proxies",
       {{"http_proxy", "http://proxy:3128"},
        {"HTTPS_PROXY", "http://proxy:3129"},
        {"all_proxy", "socks5://p"},
        {"NO_PROXY", "internal.example"}},
       "",
       {"http_proxy=http://proxy:3128", "HTTPS_PROXY=http://proxy:3129", "all_proxy=socks5://p",
        "NO_PROXY=internal.example"},
       {"GIT_SSL_CAINFO", "GIT_SSL_CAPATH"}},
      {"OpenSSL's names become git's",
       {{"SSL_CERT_FILE", "/etc/private/ca.pem"}, {"SSL_CERT_DIR", "/etc/private/certs"}},
       "",
       {"GIT_SSL_CAINFO=/etc/private/ca.pem", "GIT_SSL_CAPATH=/etc/private/certs",
        "SSL_CERT_FILE=/etc/private/ca.pem"},
       {}},
      {"git's own name first",
       {{"GIT_SSL_CAINFO", "/etc/git/ca.pem"}, {"SSL_CERT_FILE", "/etc/private/ca.pem"}},
       "",
       {"GIT_SSL_CAINFO=/etc/git/ca.pem"},
       {}},
      {"the test build's file before all",
       {{"GIT_SSL_CAINFO", "/etc/git/ca.pem"}},
       "/tmp/test-ca.pem",
       {"GIT_SSL_CAINFO=/tmp/test-ca.pem"},
       {}},
      {"nothing set", {}, "", {}, {"GIT_SSL_CAINFO", "http_proxy", "SSL_CERT_FILE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RemoteAccess remote = remoteAccess("https://git.example/list.git", "robot", "pw");
    remote.connection = c.set;
    NetworkLimits limits;
    limits.caFile = c.caFile;
    const Secrets secrets;
    const GitRunner runner(remote, dir.path(), limits, secrets, -1);
    auto budget = budget::CycleBudget::unbounded();
    const auto ran = runner.run(budget, aliasStep("env", true));
    ASSERT_TRUE(ran.ok()) << ran.error();
    const auto lines = fixtures::splitLines(ran->out);
    for (const std::string& line : c.expected)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                          << ran->out;
    for (const std::string& name : c.absent)
      for (const std::string& line : lines) EXPECT_NE(line.rfind(name + "=", 0), 0u) << line;
  }
}

// The credential helper is told the scheme and host as git names them when
// it asks: the port only where the URL names one, the host as spelled.
TEST(RemoteAccess, CredentialTargetIsWhatGitAsksFor) {
  struct Case {
    const char* url;
    const char* protocol;
    const char* host;
  } cases[] = {
      {"https://git.example/team/list.git", "https", "git.example"},
      {"http://127.0.0.1:8080/list.git", "http", "127.0.0.1:8080"},
      {"https://Git.Example:443/list.git", "https", "Git.Example:443"},
      {"http://[::1]:9/list.git", "http", "[::1]:9"},
      {"https://robot:pw@git.example/list.git", "https", "git.example"},
  };
  for (const auto& c : cases) {
    const auto target = credentialTarget(c.url);
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->protocol, c.protocol) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
  }
  EXPECT_FALSE(credentialTarget("/srv/git/list.git"));
}

}  // namespace
}  // namespace ipsnare::git

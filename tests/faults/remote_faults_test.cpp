// The remote failing: unreachable when the process starts, or dying in the
// middle of a cycle. Either ends only the try, with one error line: the trap
// traps on, and once the remote is back the records land, once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "faults/fault_fixture.hpp"

namespace ipsnare::faults {
namespace {

using namespace fixtures;

// Waits (up to a minute) until a connection sits in the accept queue of the
// IPv4 socket listening on `port`: /proc/net/tcp gives a listening socket's
// backlog as its receive queue.
bool connectionWaitsOn(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto localColon = local.find(':'), queueColon = queues.find(':');
      if (state != "0A" || localColon == std::string::npos || queueColon == std::string::npos)
        continue;
      if (std::stoi(local.substr(localColon + 1), nullptr, 16) == port &&
          std::stoul(queues.substr(queueColon + 1), nullptr, 16) > 0)
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct UnreachableCase {
  const char* name;
  std::string url;  // "" for the live server with a repository it lacks
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class RemoteUnreachable : public FaultTest,
                          public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(RemoteUnreachable, IsOneErrorLinePerTryWhileTheTrapTraps) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4\n"}});
  auto env = defaultEnv("list.txt");
  env["GIT_REPO"] = GetParam().url.empty() ? url("missing") : GetParam().url;
  startApp(env, {"--retry-ms=300,600"});
  waitListening();
  ASSERT_TRUE(waitLog("Cloning the list failed: GIT_REPO '" + env["GIT_REPO"] + "'", 2)) << log();
  trap(kAddress);
  EXPECT_TRUE(running()) << log();
  const std::string err = log();
  EXPECT_EQ(err.find("panic: "), std::string::npos) << err;
  // The records before it: start-up, then the repository being prepared.
  const auto messages = logMessages(err);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Starting the application"), messages.end())
      << err;
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "Initializing the repository " + env["GIT_REPO"]),
      messages.end())
      << err;
  EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
  EXPECT_FALSE(fileExists(workDir() + "/repo/.git/HEAD")) << "no working copy without a clone";
}

INSTANTIATE_TEST_SUITE_P(Faults, RemoteUnreachable,
                         ::testing::Values(
                             // Nothing listens there: refused at once.
                             UnreachableCase{"ClosedPort", "http://127.0.0.1:9/list.git"},
                             // Only lo is up in the namespace: no route.
                             UnreachableCase{"NoRoute", "http://192.0.2.1/list.git"},
                             // The system resolver's server does not run: the name never resolves.
                             UnreachableCase{"UnknownHost", "http://git.example.invalid/list.git"},
                             // The server is up without such a repository.
                             UnreachableCase{"NoSuchRepository", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server dies during the second cycle; the first one pushed kFirst.
enum class Death {
  DuringThePull,     // stopped before the cycle, killed while the pull waits for it
  BeforeThePush,     // killed by the command run before the push
  AfterTheRefMoved,  // killed by the remote's post-receive hook: the push landed,
                     // but its answer never reaches the client
};

struct DyingCase {
  const char* name;
  Death death;
};

void PrintTo(const DyingCase& c, std::ostream* os) { *os << c.name; }

class RemoteDies : public FaultTest, public ::testing::WithParamInterface<DyingCase> {
 protected:
  static constexpr const char* kFirst = "203.0.113.7";
  static constexpr const char* kSecond = "198.51.100.9";

  // A shell command that kills the server the second time it runs.
  std::string killOnSecondRun() const {
    const std::string counter = shellQuote(tmp_ / "runs");
    return "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
           "; if [ $n -eq 2 ]; then kill -9 " + std::to_string(serverPid()) + "; fi";
  }
};

TEST_P(RemoteDies, EndsTheCycleAndTheAddressLandsOnceWhenTheRemoteIsBack) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const Death death = GetParam().death;
  if (death == Death::AfterTheRefMoved) {
    writeFile(bare() + "/hooks/post-receive", "#!/bin/sh\n" + killOnSecondRun() + "\n");
    ASSERT_EQ(runShell("chmod +x " + shellQuote(bare() + "/hooks/post-receive")), 0);
  } else if (death == Death::BeforeThePush) {
    server_->setBeforePush(killOnSecondRun());
  }
  startApp(defaultEnv("list.txt"), {"--retry-ms=1000,2000"});
  waitReady();
  trap(kFirst);
  ASSERT_TRUE(waitLog("Update complete")) << log();
  if (death == Death::DuringThePull) {
    ASSERT_EQ(::kill(serverPid(), SIGSTOP), 0);
  }
  trap(kSecond);
  if (death == Death::DuringThePull) {
    ASSERT_TRUE(waitLog("Pulling the repository", 2)) << log();
    // The pull's connection waits in the stopped server's accept queue.
    ASSERT_TRUE(connectionWaitsOn(server_->port())) << log();
    killServer();
  }

  ASSERT_TRUE(waitLog("Update failed: ")) << log();
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(countText(stderrPath(), "Update complete"), 1u) << log();
  if (death == Death::DuringThePull) {
    EXPECT_EQ(countText(stderrPath(), "Reading the file"), 1u) << "failed after the pull";
  }
  EXPECT_EQ(log().find("panic: "), std::string::npos) << log();
  EXPECT_EQ(log().find(kPassword), std::string::npos);
  const std::string pushedBefore = "1.2.3.4\n" + std::string(kFirst);
  const std::string remoteAfter =
      death == Death::AfterTheRefMoved ? pushedBefore + "\n" + kSecond : pushedBefore;
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), remoteAfter);
  EXPECT_EQ(runShell("git --git-dir=" + shellQuote(bare()) +
                     " fsck --strict --no-dangling >/dev/null 2>&1"),
            0);

  // The remote comes back on its address: the record the failed cycle put
  // back lands once, whether or not that cycle's push had reached the
  // remote.
  if (server_) server_->setBeforePush("true");
  startServer();
  ASSERT_TRUE(waitLog("The remote answers again", 1, 60)) << log();
  ASSERT_TRUE(
      waitLog(death == Death::AfterTheRefMoved ? "No new addresses to add" : "Update complete",
              death == Death::AfterTheRefMoved ? 1 : 2))
      << log();
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), pushedBefore + "\n" + kSecond);
  EXPECT_EQ(commitCount(bare(), "main"), 3);
}

INSTANTIATE_TEST_SUITE_P(Faults, RemoteDies,
                         ::testing::Values(DyingCase{"DuringThePull", Death::DuringThePull},
                                           DyingCase{"BeforeThePush", Death::BeforeThePush},
                                           DyingCase{"AfterTheRemoteTookThePush",
                                                     Death::AfterTheRefMoved}),
                         [](const auto& info) { return std::string(info.param.name); });

// A remote that stops answering in the middle of a push holds the cycle
// (until git's stall limit, minutes away here), but not the trap: what
// arrives meanwhile waits in the queue and lands once the remote is back.
TEST_F(Faults, StalledRemoteHoldsTheCycleWhileTheTrapKeepsQueueing) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string stopped = tmp_ / "stopped";
  const std::string stopOnce = "test -e " + shellQuote(stopped) + " || { touch " +
                               shellQuote(stopped) + "; kill -STOP " + std::to_string(serverPid()) +
                               "; }";
  server_->setBeforePush(stopOnce);
  // The held cycle says it is alive from its wait for git, at most every
  // 500 ms with this watchdog. Pings left unread would fill the notify socket
  // and hold the trap's sender, so every wait reads them.
  auto env = defaultEnv("list.txt");
  env["WATCHDOG_USEC"] = "4000000";
  startApp(env);
  waitReady();
  const auto waitReadingPings = [this](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      notify_->receive(std::chrono::milliseconds(20));
    }
    return true;
  };
  trap("203.0.113.7");
  ASSERT_TRUE(waitReadingPings([&] { return fileExists(stopped); })) << log();

  const std::vector<std::string> meanwhile = {"198.51.100.9", "203.0.113.8", "198.51.100.9"};
  for (const auto& address : meanwhile) trap(address);
  // Three fresh pings after the knocks: the cycle is still held, and alive.
  while (!notify_->receive(std::chrono::milliseconds(0)).empty()) {
  }
  for (int ping = 0; ping < 3; ++ping)
    ASSERT_NE(notify_->receiveUntil("WATCHDOG=1", std::chrono::seconds(30)), "") << log();
  EXPECT_TRUE(running());
  EXPECT_EQ(countText(stderrPath(), "Update complete"), 0u) << log();

  ASSERT_EQ(::kill(serverPid(), SIGCONT), 0);
  ASSERT_TRUE(waitReadingPings([&] { return countText(stderrPath(), "Update complete") >= 2; }))
      << log();
  EXPECT_TRUE(running());
  EXPECT_EQ(showFile(bare(), "main", "list.txt"),
            "1.2.3.4\n203.0.113.7\n198.51.100.9\n203.0.113.8");
  EXPECT_EQ(commitCount(bare(), "main"), 3);
}

// A remote that keeps the push's transfer alive with a trickle, ten bytes a
// second (the stall limit, a byte a second for 2 s, never trips), is cut at
// the step's deadline: the cycle ends, the record waits, and the next try
// pushes it once the remote answers properly again.
TEST_F(Faults, TricklingRemoteIsCutAtTheDeadlineAndTheNextTryPushesTheRecord) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  // The server trickles every answer once this file exists: from the
  // push's reference advertisement on.
  const std::string trickle = tmp_ / "git-trickle";
  server_->setBeforePush("touch " + shellQuote(trickle));
  startApp(defaultEnv("list.txt"), {"--git-limits-ms=2000,8000", "--retry-ms=4000,4000"});
  waitReady();
  trap(kAddress);
  ASSERT_TRUE(waitLog("Pushing the changes")) << log();
  ASSERT_TRUE(waitLog("could not be reached (push: no end within the time allowed (8 s", 1, 60))
      << log();
  EXPECT_TRUE(running()) << log();
  EXPECT_TRUE(fileExists(trickle)) << "the push never reached the trickling answer";
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4");

  std::filesystem::remove(trickle);
  server_->setBeforePush("true");
  ASSERT_TRUE(waitLog("Update complete", 1, 60)) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n" + std::string(kAddress));
}

}  // namespace
}  // namespace ipsnare::faults

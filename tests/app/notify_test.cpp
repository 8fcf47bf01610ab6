// The service manager's notify protocol against a real AF_UNIX datagram
// socket bound as NOTIFY_SOCKET: READY=1 once the listeners listen and the
// first clone is done, STATUS= after a cycle, WATCHDOG=1 while idle.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/service_notifier.hpp"
#include "fixtures/app_under_test.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/notify_socket.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StatusText, GroupsDigitsAndSaysWhatEachNumberCounts) {
  EXPECT_EQ(app::ServiceNotifier::statusText(1234, 567, 12, "12:03:04", 3, 104211),
            "Trapped 1,234 connections since start, 567 addresses added; 12 queued; "
            "last update 12:03:04, 3 added; list 104,211 entries");
  EXPECT_EQ(app::ServiceNotifier::statusText(0, 0, 0, "00:00:00", 0, 1000000),
            "Trapped 0 connections since start, 0 addresses added; 0 queued; "
            "last update 00:00:00, 0 added; list 1,000,000 entries");
}

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestNamespace()) GTEST_SKIP() << "needs its own network namespace";
  }
  void TearDown() override { releaseResolver(); }

  TempDir tmp_;
  NotifySocket socket_{tmp_ / "notify.sock"};
};

TEST_F(Notify, ReadyAfterListeningAndCloningThenStatusAndWatchdogPings) {
  ASSERT_EQ(preparePeersAndResolver(tmp_.path()), "");
  createBareRepository(tmp_.path(), "remote", "main", {{"list.txt", "192.0.2.1"}});
  const std::string work = tmp_ / "work";
  std::filesystem::create_directories(work);
  auto env = underTestEnv(tmp_ / "remote.git", "", "", "list.txt", 2350);
  env["NOTIFY_SOCKET"] = socket_.path();
  env["WATCHDOG_USEC"] = "600000";
  TestProcess app(underTestArgv(300), env, work, tmp_ / "out", tmp_ / "err");

  const std::string ready = socket_.receiveUntil("READY=1", 30s);
  ASSERT_NE(ready, "") << readFile(tmp_ / "err");
  // By then the listener listens and the clone is there, its list shown in
  // the working copy.
  EXPECT_EQ(readFile(work + "/repo/list.txt"), "192.0.2.1");
  EXPECT_NE(readFile(tmp_ / "err").find("Listening on addr :2350"), std::string::npos);

  // Idle: the update task says it is alive every half watchdog interval.
  std::vector<std::string> idle;
  const auto start = Clock::now();
  while (Clock::now() - start < 2s) {
    const std::string message = socket_.receive(500ms);
    if (!message.empty()) idle.push_back(message);
  }
  std::size_t pings = 0;
  for (const auto& m : idle) pings += m == "WATCHDOG=1";
  EXPECT_GE(pings, 4u) << "in 2 s with a 0.6 s watchdog";

  ASSERT_EQ(knockAndWaitForLog("203.0.113.7", 2350, tmp_ / "err"), "");
  const std::string status = socket_.receiveUntil("STATUS=Trapped", 30s);
  EXPECT_NE(status.find("STATUS=Trapped 1 connections since start, 1 addresses added; 0 queued; "
                        "last update "),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(", 1 added; list 2 entries"), std::string::npos) << status;
}

}  // namespace
}  // namespace ipsnare

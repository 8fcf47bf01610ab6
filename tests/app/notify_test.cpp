// The service manager's notify protocol against a real AF_UNIX datagram
// socket bound as NOTIFY_SOCKET: READY=1 once the listeners listen and the
// first clone is done, STATUS= after a cycle, WATCHDOG=1 while idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/service_notifier.hpp"
#include "fixtures/app_under_test.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/notify_socket.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "metrics/counters.hpp"
#include "repo/cycle_outcome.hpp"
#include "trap/queue.hpp"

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

// A service manager that stops reading lets the socket's queue fill. The
// notifier must not wait for it: the update task says "alive" from inside
// its cycle. What cannot go is dropped, and what comes once the manager
// reads again goes through.
TEST_F(Notify, AStalledServiceManagerHoldsNobody) {
  metrics::Counters counters;
  trap::PendingQueue queue;
  auto* notifier = new app::ServiceNotifier(socket_.path(), 400ms, counters, queue);
  notifier->listening();
  notifier->cloned();
  std::atomic<bool> done{false};
  constexpr int kMessages = 1000;  // far more than an unread socket's queue holds
  std::thread sender([notifier, &done] {
    for (int i = 0; i < kMessages; ++i) notifier->alive();
    notifier->cycleDone(repo::CycleOutcome{});
    done.store(true);
  });
  for (const auto end = Clock::now() + 30s; !done.load() && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  if (!done.load()) {
    // Blocked in a send for good: leave it be, the test has failed.
    sender.detach();
    FAIL() << "the notifier waited for a service manager that does not read";
  }
  sender.join();

  std::vector<std::string> queued;
  for (std::string m = socket_.receive(0ms); !m.empty(); m = socket_.receive(0ms))
    queued.push_back(m);
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.front(), "READY=1\nSTATUS=Trapping; 0 queued");
  EXPECT_LT(queued.size(), static_cast<std::size_t>(kMessages)) << "nothing was dropped";
  // Read again, the manager hears the next one.
  notifier->alive();
  EXPECT_EQ(socket_.receive(5s), "WATCHDOG=1");
  delete notifier;
}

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

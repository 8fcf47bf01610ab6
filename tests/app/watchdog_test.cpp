// The service manager hears "alive" only from a cycle, the first clone or a
// pause that is within its time: WATCHDOG=1 keeps coming while a mirror
// stalls, EXTEND_TIMEOUT_USEC while the first clone is held, and a cycle out
// of time goes silent and fails like a failed git step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "fixtures/app_fixture.hpp"
#include "fixtures/download_server.hpp"
#include "fixtures/log_lines.hpp"

namespace ipsnare {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "watchdog";
constexpr const char* kPassword = "Watch-d0g-Pass";
constexpr int kListenPort = 2424;

struct Message {
  Clock::time_point at;
  std::string text;
};

// The longest time between two messages that hold `text`, from `from` to
// the last message.
Clock::duration longestGap(const std::vector<Message>& messages, const std::string& text,
                           Clock::time_point from) {
  Clock::duration longest{0};
  auto previous = from;
  for (const Message& m : messages) {
    if (m.text.find(text) == std::string::npos) continue;
    longest = std::max(longest, m.at - previous);
    previous = m.at;
  }
  return longest;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Watchdog : public AppFixture {
 protected:
  Watchdog() : AppFixture(kUser, kPassword, kListenPort) {}

  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped()) return;
    startServer();
    createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  }

  std::map<std::string, std::string> envWithWatchdog(std::chrono::milliseconds interval) const {
    auto env = defaultEnv("list.txt");
    env["WATCHDOG_USEC"] = std::to_string(interval.count() * 1000);
    return env;
  }

  // Every notify message until one holds `text`, the process ends or the
  // time is up; the last message holds `text` when it came.
  std::vector<Message> collectUntil(const std::string& text, std::chrono::seconds timeout) {
    std::vector<Message> messages;
    for (const auto end = Clock::now() + timeout; Clock::now() < end;) {
      std::string message = notify_->receive(100ms);
      if (message.empty()) {
        if (!running()) break;
        continue;
      }
      messages.push_back({Clock::now(), message});
      if (message.find(text) != std::string::npos) break;
    }
    return messages;
  }

  std::string holdFile() const { return tmp_ / "git-hold"; }
  std::string lastMessage() const { return gitOutput(bare(), "log -1 --format=%B main"); }
};

struct MirrorCase {
  const char* name;
  bool acceptsNothing;  // else the mirror answers the headers and stalls
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

class WatchdogMirror : public Watchdog, public ::testing::WithParamInterface<MirrorCase> {};

// Missing databases, a mirror that fails slowly, eight added addresses in
// one cycle: the watchdog hears from the cycle all along, the mirror is
// asked at most once per edition, and the commit goes out without places.
TEST_P(WatchdogMirror, StaysFedThroughTheCycleAndAsksOncePerEdition) {
  std::filesystem::create_directories(tmp_ / "mirror");
  DownloadServer mirror(tmp_ / "mirror");
  std::string base = mirror.base() + "stall/";
  if (GetParam().acceptsNothing) {
    const std::string port = readFile(tmp_ / "mirror/.closed-port");
    base = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/";
  }

  constexpr auto kInterval = 3s;
  // A pause long enough for the eight addresses to wait for one cycle.
  startApp(envWithWatchdog(kInterval), {"--mirror-base=" + base, "--transfer-limits=3000,3"}, 8000);
  waitReady();
  const auto ready = Clock::now();

  std::vector<std::string> addresses;
  for (int i = 11; i <= 18; ++i) addresses.push_back("203.0.113." + std::to_string(i));
  std::string knockError;
  std::thread knocker([&] {
    for (const auto& address : addresses) {
      knockError = knockAndWaitForLog(address, kListenPort, stderrPath());
      if (!knockError.empty()) break;
    }
  });
  const auto messages = collectUntil("STATUS=Trapped", 180s);
  knocker.join();
  ASSERT_EQ(knockError, "");
  ASSERT_FALSE(messages.empty());
  ASSERT_NE(messages.back().text.find("STATUS=Trapped"), std::string::npos) << log();

  const auto gap = longestGap(messages, "WATCHDOG=1", ready);
  EXPECT_LE(gap, Clock::duration(kInterval)) << "longest silence " << seconds(gap) << " s";
  EXPECT_EQ(countText(stderrPath(), "provisioning failed earlier in this update cycle"), 14u)
      << log();

  for (const char* edition : {"GeoLite2-City", "GeoLite2-ASN"}) {
    std::size_t asked = 0;
    for (const auto& path : mirror.requests()) asked += path.find(edition) != std::string::npos;
    EXPECT_LE(asked, 1u) << edition;
  }
  std::string expected = "Add 8 new addresses\n-------------------------------";
  for (const auto& address : addresses) expected += "\n" + address;
  EXPECT_EQ(lastMessage(), expected);
  EXPECT_TRUE(running()) << log();
}

INSTANTIATE_TEST_SUITE_P(Watchdog, WatchdogMirror,
                         ::testing::Values(MirrorCase{"Stalled", false},
                                           MirrorCase{"AcceptsNothing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A first clone held far past what a start may take: the start time-out is
// extended all along, each extension arriving before the last one ran out,
// and READY=1 follows once the clone is let through.
TEST_F(Watchdog, HeldFirstCloneExtendsTheStartUntilReady) {
  writeFile(holdFile(), "");
  startApp(envWithWatchdog(2s));
  const auto started = Clock::now();
  std::vector<Message> held;
  while (Clock::now() - started < 6s) {
    std::string message = notify_->receive(100ms);
    if (!message.empty()) held.push_back({Clock::now(), message});
  }
  ASSERT_TRUE(running()) << log();
  std::filesystem::remove(holdFile());
  const auto rest = collectUntil("READY=1", 60s);
  ASSERT_FALSE(rest.empty());
  ASSERT_NE(rest.back().text.find("READY=1"), std::string::npos) << log();

  std::size_t extensions = 0;
  auto previous = started;
  std::chrono::microseconds granted{0};
  for (const Message& m : held) {
    EXPECT_EQ(m.text.find("READY=1"), std::string::npos) << "ready while the clone was held";
    const auto at = m.text.find("EXTEND_TIMEOUT_USEC=");
    if (at == std::string::npos) continue;
    if (extensions > 0) {
      EXPECT_LE(m.at - previous, granted) << "the start ran out between two extensions";
    }
    granted = std::chrono::microseconds(std::stoll(m.text.substr(at + 20)));
    previous = m.at;
    ++extensions;
  }
  // Every half second or so while held; 6 s leaves room for a slow start.
  EXPECT_GE(extensions, 4u);
  EXPECT_GT(granted, 0us);
  EXPECT_LE(seconds(longestGap(held, "EXTEND_TIMEOUT_USEC=", started)), 2.0);

  // Once ready, the watchdog alone.
  const auto after = collectUntil("never", 2s);
  for (const Message& m : after) EXPECT_EQ(m.text, "WATCHDOG=1");
}

// A cycle held past its budget: the watchdog hears nothing from it after
// the budget, the cycle fails as a failed git step does, and the next run
// pushes what it had taken.
TEST_F(Watchdog, CycleOutOfTimeGoesSilentAndKeepsItsRecords) {
  constexpr auto kBudget = 4s;
  startApp(envWithWatchdog(2s),
           {"--cycle-budget-ms=" + std::to_string(std::chrono::milliseconds(kBudget).count())});
  waitReady();
  writeFile(holdFile(), "");
  trap("203.0.113.7");
  // The cycle begins within the 200 ms pause after the knock was logged.
  const auto knocked = Clock::now();
  const auto messages = collectUntil("never", 60s);
  ASSERT_EQ(exitCode(30), 2) << log();
  EXPECT_NE(log().find("panic: "), std::string::npos) << log();
  Clock::time_point lastPing = knocked;
  for (const Message& m : messages)
    if (m.text == "WATCHDOG=1") lastPing = m.at;
  EXPECT_LE(lastPing - knocked, Clock::duration(kBudget + 1s))
      << "alive " << seconds(lastPing - knocked) << " s into a cycle of a 4 s budget";

  std::filesystem::remove(holdFile());
  startApp(defaultEnv("list.txt"));
  waitReady();
  ASSERT_TRUE(waitLog("Update complete", 1, 60)) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n203.0.113.7");
}

// The pause: alive through its budget while the budget lasts, silent after
// it, and over at the budget's end whatever pause was asked.
TEST(PauseBudget, SaysAliveOnlyWithinItsBudgetAndEndsWithIt) {
  struct Counting : budget::AliveSink {
    void alive() override {
      ++count;
      last = Clock::now();
    }
    int count = 0;
    Clock::time_point last{};
  } sink;
  constexpr auto kBudget = 600ms;
  constexpr auto kPause = 10s;
  auto budget = budget::CycleBudget::startingNow(kBudget, &sink, 50ms);
  const auto start = Clock::now();
  budget.wait(kPause);
  const auto slept = Clock::now() - start;
  EXPECT_GE(slept, kBudget);
  EXPECT_LT(slept, kPause) << "the pause outlasted its budget";
  EXPECT_GE(sink.count, 4);
  EXPECT_LT(sink.last, budget.deadline());
}

}  // namespace
}  // namespace ipsnare

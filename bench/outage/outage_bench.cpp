// The outage drill: one trap, knocked at all along, whose remote refuses it
// for a while (the password rotated on the server first), then takes it
// back. The outage stands for 30 minutes of a real one, compressed: the
// retries' back-off starts at 1 s and doubles to a cap of 30 s instead of
// 1 minute and 15 minutes, and the outage lasts 60 s. Prints the fraction
// of knocks the listener answered (goal: all), the tries the trap made and
// the requests the server saw during the outage (goal: what the back-off
// allows), and the knocked addresses on the list afterwards (goal: all).
// Runs only inside a network namespace of its own:
//   tests/netns-exec build/bench/outage/outage_bench [OUTAGE_SECONDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/app_under_test.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/knock.hpp"
#include "fixtures/notify_socket.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"

namespace {

using namespace ipsnare;
using namespace ipsnare::fixtures;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "robot";
constexpr const char* kPassword = "Drill-Pa55";
constexpr const char* kRotated = "Rotated-Drill-Pa55";
constexpr int kPort = 2600;
constexpr auto kKnockEvery = std::chrono::milliseconds(250);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kRetryCap = std::chrono::seconds(30);

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// Knocks from a new address every kKnockEvery until stopped; counts the
// knocks and those the trap answered with a close.
struct Knocker {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> knocks{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<std::uint32_t> next{0};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      while (!stop.load()) {
        const std::uint32_t source = kManyPeersBase + 1 + next.fetch_add(1);
        ++knocks;
        if (knock(source, kPort, 5) == Knock::Closed) ++answered;
        std::this_thread::sleep_for(kKnockEvery);
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!inTestNamespace() || !makeManyPeersLocal()) {
    std::fprintf(stderr, "run it in a network namespace of its own: tests/netns-exec %s\n",
                 argv[0]);
    return 2;
  }
  const auto outage = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60);
  TempDir tmp;
  const std::string remotes = tmp / "remotes";
  std::filesystem::create_directories(remotes);
  createBareRepository(remotes, "list", "main", {{"list.txt", "192.0.2.0/24"}});
  auto server = std::make_unique<GitHttpServer>(remotes, kUser, kPassword, tmp.path());
  const int serverPort = server->port();
  const std::string url = server->url("list");
  const std::string work = tmp / "work";
  std::filesystem::create_directories(work);

  NotifySocket notify(tmp / "notify");
  auto env = underTestEnv(url, kUser, kPassword, "list.txt", kPort);
  env["NOTIFY_SOCKET"] = notify.path();
  const std::string err = tmp / "err";
  TestProcess trap(
      underTestArgv(
          1000, {"--retry-ms=" + std::to_string(std::chrono::milliseconds(kFirstRetry).count()) +
                 "," + std::to_string(std::chrono::milliseconds(kRetryCap).count())}),
      env, work, tmp / "out", err);
  if (notify.receiveUntil("the list is cloned", std::chrono::seconds(60)).empty()) {
    std::fprintf(stderr, "the trap did not clone:\n%s\n", readFile(err).c_str());
    return 1;
  }

  Knocker knocker;
  knocker.start();
  std::this_thread::sleep_for(std::chrono::seconds(5));

  // The outage: the server takes another password than the trap's.
  server.reset();
  server = std::make_unique<GitHttpServer>(remotes, kUser, kRotated, tmp.path(), serverPort);
  const std::size_t triesBefore = occurrences(readFile(err), "level=error");
  const auto outageStart = Clock::now();
  std::this_thread::sleep_for(outage);
  const std::string duringRequests = server->requestLog();
  const std::size_t tries = occurrences(readFile(err), "level=error") - triesBefore;

  // Back: the server takes the trap's password again.
  server.reset();
  server = std::make_unique<GitHttpServer>(remotes, kUser, kPassword, tmp.path(), serverPort);
  const double outageSeconds = std::chrono::duration<double>(Clock::now() - outageStart).count();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  knocker.finish();

  // Every knocked address lands once the trap's next try gets through.
  std::set<std::string> knocked;
  for (std::uint32_t i = 0; i < knocker.next.load(); ++i)
    knocked.insert(ipv4Text(kManyPeersBase + 1 + i));
  std::size_t landed = 0;
  for (const auto end = Clock::now() + 2 * kRetryCap + std::chrono::seconds(60);;) {
    landed = 0;
    for (const auto& line : splitLines(showFile(remotes + "/list.git", "main", "list.txt")))
      landed += knocked.count(line);
    if (landed == knocked.size() || Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const bool running = !trap.waitExit(std::chrono::milliseconds(0)).has_value();

  std::printf(
      "outage %.0f s with a back-off of %lld s doubling to %lld s (a 30-minute outage at "
      "1 minute doubling to 15)\n",
      outageSeconds, static_cast<long long>(kFirstRetry.count()),
      static_cast<long long>(kRetryCap.count()));
  std::printf("knocks %zu, answered %zu: listener up %.1f%% (goal 100%%)\n", knocker.knocks.load(),
              knocker.answered.load(),
              100.0 * static_cast<double>(knocker.answered.load()) /
                  static_cast<double>(std::max<std::size_t>(knocker.knocks.load(), 1)));
  std::printf("during the outage: %zu failed tries, %zu requests at the server (%zu info/refs)\n",
              tries, splitLines(duringRequests).size(), occurrences(duringRequests, "info/refs"));
  std::printf("records landed afterwards: %zu of %zu knocked (goal all); trap %s\n", landed,
              knocked.size(), running ? "running" : "ENDED");
  return landed == knocked.size() && running ? 0 : 1;
}

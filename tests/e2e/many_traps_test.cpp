// Three traps feeding one list through one smart-HTTP remote, wave after
// wave, with their pushes made to collide on purpose: each trap's command
// before a push waits until all three have built their commit on the same
// tip, so in every wave two of them are refused and must rebuild. Every
// address of every trap must land exactly once, in the list, in the commit
// messages and in the day's log, and no trap may end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "e2e/e2e_support.hpp"

namespace ipsnare::e2e {
namespace {

using namespace fixtures;
using Clock = std::chrono::steady_clock;

constexpr int kTraps = 3;
constexpr int kWaves = 4;
constexpr int kOwnPerWave = 6;
constexpr std::uint16_t kFirstPort = 2301;
constexpr const char* kRetryWarning = "Push rejected, retrying the update (attempt ";

// Addresses of the waves: each trap's own ones, one that all three traps
// see, and one per trap that the list covers from the start.
std::uint32_t ownPeer(int trap, int wave, int i) {
  return kPeerRangeBase + (static_cast<std::uint32_t>(trap + 1) << 8) +
         static_cast<std::uint32_t>(wave * kOwnPerWave + i + 1);
}
std::uint32_t sharedPeer(int wave) { return kPeerRangeBase + (10u << 8) + wave + 1; }
std::uint32_t coveredPeer(int trap, int wave) {
  return kPeerRangeBase + 0x10000u + static_cast<std::uint32_t>(trap * 10 + wave + 1);
}
const char* kInitialList = "198.19.0.0/24\n";

class ManyTraps : public EndToEndUnderLoad {
 protected:
  // Waits until every address is on the remote, every trap still running.
  void waitUntilListed(const std::vector<Trap*>& traps, const std::set<std::string>& addresses,
                       std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (std::size_t t = 0; t < traps.size(); ++t)
        ASSERT_TRUE(traps[t]->running()) << "trap " << t << " ended:\n"
                                         << readFile(traps[t]->errPath());
      const auto lines = remoteListLines(bare());
      const std::set<std::string> listed(lines.begin(), lines.end());
      if (std::includes(listed.begin(), listed.end(), addresses.begin(), addresses.end())) return;
      ASSERT_LT(Clock::now(), deadline) << "not every address landed";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The barrier before a push, run by the server for each pusher: mark one
  // more pusher as ready, then wait (at most ten seconds, so a retry or a
  // late cycle never hangs) until all three are.
  std::string barrierCommand() const {
    const std::string dir = shellQuote(barrier_);
    return "touch " + dir + "/ready-$$; n=0; while [ $(ls " + dir + " | grep -c '^ready-') -lt " +
           std::to_string(kTraps) + " ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done";
  }

  std::string barrier_;
};

TEST_F(ManyTraps, EveryAddressOfEveryTrapLandsOnceDespiteCollidingPushes) {
  startRemote(kInitialList);
  barrier_ = tmp_ / "barrier";
  std::filesystem::create_directories(barrier_);
  server_->setBeforePush(barrierCommand());
  std::vector<Trap*> traps;
  for (int t = 0; t < kTraps; ++t)
    traps.push_back(&startTrap("trap" + std::to_string(t), kFirstPort + t, 150, {},
                               {{"REPO_LOG_DIR", "logs"}}));
  for (Trap* trap : traps) waitReady(*trap);

  std::set<std::string> mustLand;
  std::vector<double> waveSeconds;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::filesystem::remove_all(barrier_);
    std::filesystem::create_directories(barrier_);
    std::set<std::string> waveAddresses = {ipv4Text(sharedPeer(wave))};
    for (int t = 0; t < kTraps; ++t)
      for (int i = 0; i < kOwnPerWave; ++i) waveAddresses.insert(ipv4Text(ownPeer(t, wave, i)));

    // All three traps at once; every own address twice.
    const auto start = Clock::now();
    std::vector<std::jthread> clients;
    std::atomic<int> failed{0};
    for (int t = 0; t < kTraps; ++t)
      clients.emplace_back([t, wave, &failed, port = traps[t]->port] {
        std::vector<std::uint32_t> peers;
        for (int i = 0; i < kOwnPerWave; ++i) peers.push_back(ownPeer(t, wave, i));
        peers.push_back(sharedPeer(wave));
        peers.push_back(coveredPeer(t, wave));
        for (int i = 0; i < kOwnPerWave; ++i) peers.push_back(ownPeer(t, wave, i));
        for (const auto peer : peers)
          if (!connectFromPatiently(peer, port)) failed.fetch_add(1);
      });
    clients.clear();
    ASSERT_EQ(failed.load(), 0);

    waitUntilListed(traps, waveAddresses, std::chrono::seconds(60));
    if (HasFatalFailure()) return;
    waveSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    mustLand.insert(waveAddresses.begin(), waveAddresses.end());
  }
  // Late cycles (an address queued after a take) have nothing left to add;
  // every cycle a trap has started has ended before its log is read.
  for (int t = 0; t < kTraps; ++t)
    EXPECT_TRUE(waitUntilUpdatesEnded(traps[t]->errPath(), std::chrono::seconds(60)))
        << fileTail(traps[t]->errPath());

  std::size_t retries = 0;
  for (int t = 0; t < kTraps; ++t) {
    ASSERT_TRUE(traps[t]->running()) << readFile(traps[t]->errPath());
    const std::string log = readFile(traps[t]->errPath());
    EXPECT_EQ(log.find("panic: "), std::string::npos) << log;
    retries += countText(traps[t]->errPath(), kRetryWarning);
  }
  // In each wave all three built on one tip before anyone pushed, so at
  // least two pushes were refused and retried.
  EXPECT_GE(retries, static_cast<std::size_t>(2 * kWaves));

  // The list: the initial entries, then every address once, nothing else.
  const auto lines = remoteListLines(bare());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "198.19.0.0/24");
  std::map<std::string, int> listed;
  for (std::size_t i = 1; i < lines.size(); ++i) ++listed[lines[i]];
  std::map<std::string, int> want;
  for (const auto& a : mustLand) want[a] = 1;
  EXPECT_EQ(listed, want);

  // Commit messages: one report line per address over the whole history.
  std::map<std::string, int> reported;
  for (const auto& line : splitLines(gitOutput(bare(), "log --format=%B main"))) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.rfind("198.", 0) == 0) ++reported[first];
  }
  EXPECT_EQ(reported, want);

  // The day's log: one line per address, although refused attempts wrote it
  // too before they were thrown away.
  std::map<std::string, int> dayLogged;
  const auto files = splitLines(gitOutput(bare(), "ls-tree -r --name-only main logs"));
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string day = showFile(bare(), "main", file);
    for (std::size_t q = day.find(" addr='"); q != std::string::npos;
         q = day.find(" addr='", q + 1)) {
      const auto close = day.find('\'', q + 7);
      ++dayLogged[day.substr(q + 7, close - q - 7)];
    }
  }
  EXPECT_EQ(dayLogged, want);

  std::cout << "[ traps    ] " << kTraps << " traps, " << kWaves << " waves, " << mustLand.size()
            << " addresses, " << retries << " refused pushes retried; wave times (s):";
  for (double s : waveSeconds) std::cout << ' ' << s;
  std::cout << '\n';
}

// Sixteen traps started together on one list, each knocked by its own
// addresses before its first cycle, their pushes held at one barrier so that
// all sixteen build on the same tip: one wins, fifteen back off and rebuild,
// and so on. Every address lands exactly once within three cycles of each
// trap, and no trap ends.
TEST_F(ManyTraps, SixteenTrapsStartedTogetherLandEveryAddressOnce) {
  constexpr int kMany = 16;
  constexpr int kEach = 2;
  constexpr std::uint16_t kManyFirstPort = 2401;
  startRemote(kInitialList);
  barrier_ = tmp_ / "barrier";
  std::filesystem::create_directories(barrier_);
  const std::string dir = shellQuote(barrier_);
  server_->setBeforePush("touch " + dir + "/ready-$$; n=0; while [ $(ls " + dir +
                         " | grep -c '^ready-') -lt " + std::to_string(kMany) +
                         " ] && [ $n -lt 300 ]; do sleep 0.05; n=$((n+1)); done");
  std::vector<Trap*> traps;
  for (int t = 0; t < kMany; ++t)
    traps.push_back(&startTrap("many" + std::to_string(t), kManyFirstPort + t, 3000));
  for (Trap* trap : traps) waitReady(*trap);

  std::set<std::string> mustLand;
  {
    std::vector<std::jthread> clients;
    std::atomic<int> failed{0};
    for (int t = 0; t < kMany; ++t) {
      for (int i = 0; i < kEach; ++i)
        mustLand.insert(
            ipv4Text(kPeerRangeBase + (static_cast<std::uint32_t>(t + 20) << 8) + i + 1));
      clients.emplace_back([t, &failed, port = traps[t]->port] {
        for (int i = 0; i < kEach; ++i)
          if (!connectFromPatiently(
                  kPeerRangeBase + (static_cast<std::uint32_t>(t + 20) << 8) + i + 1, port))
            failed.fetch_add(1);
      });
    }
    clients.clear();
    ASSERT_EQ(failed.load(), 0);
  }

  const auto start = Clock::now();
  waitUntilListed(traps, mustLand, std::chrono::seconds(180));
  if (HasFatalFailure()) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::size_t refused = 0;
  for (int t = 0; t < kMany; ++t) {
    EXPECT_LE(countText(traps[t]->errPath(), "Updating the blacklist"), 3u)
        << readFile(traps[t]->errPath());
    EXPECT_EQ(countText(traps[t]->errPath(), "panic: "), 0u);
    refused += countText(traps[t]->errPath(), kRetryWarning);
  }
  const auto lines = remoteListLines(bare());
  std::map<std::string, int> listed;
  for (std::size_t i = 1; i < lines.size(); ++i) ++listed[lines[i]];
  std::map<std::string, int> want;
  for (const auto& a : mustLand) want[a] = 1;
  EXPECT_EQ(listed, want);
  std::cout << "[ traps    ] " << kMany << " traps, " << mustLand.size() << " addresses in "
            << seconds << " s, " << refused << " refused pushes retried\n";
}

}  // namespace
}  // namespace ipsnare::e2e

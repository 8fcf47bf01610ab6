// A flood against one whole trap process: about a million connections from
// tens of thousands of addresses plus a few that never stop, while the
// update task runs its cycles against a real smart-HTTP remote. The process
// must stay up, stay small, and put every distinct address on the list
// exactly once.
//
// IPSNARE_FLOOD_CONNECTIONS sets the number of connections (default
// 1,000,000, or 100,000 in a sanitizer build).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unordered_map>

#include "e2e/e2e_support.hpp"
#include "fixtures/proc_status.hpp"
#include "trap/queue.hpp"

namespace ipsnare::e2e {
namespace {

using namespace fixtures;
using Clock = std::chrono::steady_clock;

// The bound the trap promises for its peak resident size under a flood.
constexpr long kPeakMemoryBoundKb = 200 * 1024;
constexpr std::uint16_t kFloodPort = 2200;
constexpr int kClientThreads = 4;
constexpr std::uint32_t kHeavyPeers = 4;
// Far below the queue's per-take bound of distinct addresses, so every one
// of them must arrive.
constexpr std::uint32_t kMaxSpreadPeers = 50'000;

std::uint64_t connectionCount() {
  const char* text = std::getenv("IPSNARE_FLOOD_CONNECTIONS");
  // A sanitized trap is several times slower; a tenth still floods it.
  if (text == nullptr || *text == '\0') return kSanitized ? 100'000 : 1'000'000;
  return std::max<std::uint64_t>(std::strtoull(text, nullptr, 10), 100);
}

// Who connects as the n-th connection: one in ten comes from the spread
// peers, each of which connects twice, half the flood apart, so its second
// connection meets it already on the list; all the others come from a few
// heavy peers, one of which the list already names.
struct FloodPlan {
  std::uint64_t connections;
  std::uint32_t spread;

  explicit FloodPlan(std::uint64_t n)
      : connections(n),
        spread(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n / 20, 1, kMaxSpreadPeers))) {}

  static std::uint32_t spreadPeer(std::uint32_t k) { return kPeerRangeBase + 1 + k; }
  static std::uint32_t heavyPeer(std::uint32_t k) { return kPeerRangeBase + 0x1FF01 + k; }

  std::uint32_t source(std::uint64_t n) const {
    if (n % 10 == 0 && n / 10 < 2ull * spread)
      return spreadPeer(static_cast<std::uint32_t>((n / 10) % spread));
    return heavyPeer(static_cast<std::uint32_t>(n % kHeavyPeers));
  }

  // A /24 in the middle of the spread peers, listed from the start.
  std::uint32_t coveredBlock() const { return spreadPeer(spread / 2) & 0xFFFFFF00u; }
  bool covered(std::uint32_t address) const { return (address & 0xFFFFFF00u) == coveredBlock(); }
  std::uint32_t listedHeavyPeer() const { return heavyPeer(kHeavyPeers - 1); }

  std::vector<std::string> initialList() const {
    return {ipv4Text(coveredBlock()) + "/24", ipv4Text(listedHeavyPeer())};
  }
  // Every address that must be added: each peer not covered by the list.
  std::vector<std::string> mustBeAdded() const {
    std::vector<std::string> out;
    for (std::uint32_t k = 0; k < spread; ++k)
      if (!covered(spreadPeer(k))) out.push_back(ipv4Text(spreadPeer(k)));
    for (std::uint32_t k = 0; k + 1 < kHeavyPeers; ++k) out.push_back(ipv4Text(heavyPeer(k)));
    return out;
  }
};

struct Cycle {
  Clock::time_point start, end;
  long added = 0;
  bool finished = false;
};

// What the trap's log shows, gathered while it is written.
struct LogFigures {
  std::mutex mutex;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> dropWarnings{0};
  std::vector<Cycle> cycles;
  std::vector<std::string> failures;  // fatal records and panic text

  void take(Clock::time_point seen, std::string_view line) {
    if (line.starts_with("panic: ") || line.find(" level=fatal") != std::string_view::npos) {
      std::lock_guard lock(mutex);
      failures.emplace_back(line);
      return;
    }
    // The listener's line is by far the most common one: look at it cheaply.
    if (line.find("msg=\"Got request from ") != std::string_view::npos) {
      requests.fetch_add(1);
      return;
    }
    const std::string message = logMessageOf(line);
    std::lock_guard lock(mutex);
    if (message == "Updating the blacklist") {
      cycles.push_back(Cycle{seen, seen});
    } else if (message.starts_with("Added ") && !cycles.empty()) {
      cycles.back().added = std::strtol(message.c_str() + 6, nullptr, 10);
    } else if ((message == "Update complete" || message == "No new addresses to add") &&
               !cycles.empty()) {
      cycles.back().end = seen;
      cycles.back().finished = true;
    } else if (message.starts_with("Queue full, dropped ")) {
      dropWarnings.fetch_add(1);
    }
  }
};

class Flood : public EndToEndUnderLoad {};

TEST_F(Flood, EveryDistinctAddressLandsOnceWhileMemoryStaysBounded) {
  const FloodPlan plan(connectionCount());
  std::string initial;
  for (const auto& line : plan.initialList()) initial += line + "\n";
  startRemote(initial);
  Trap& trap = startTrap("flood", kFloodPort, 200);
  waitReady(trap);

  LogFigures figures;
  LogFollower follower(trap.errPath(), [&figures](Clock::time_point seen, std::string_view line) {
    figures.take(seen, line);
  });
  // Wait for the listener before the clock starts.
  ASSERT_TRUE(connectFromPatiently(FloodPlan::heavyPeer(0), kFloodPort));

  std::atomic<std::uint64_t> next{0}, established{1}, refused{0};
  const auto floodStart = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < kClientThreads; ++t)
      clients.emplace_back([&] {
        for (std::uint64_t n; (n = next.fetch_add(1)) < plan.connections;) {
          // Every planned connection must get through; a refused one (a full
          // backlog) is tried again.
          int attempts = 0;
          while (!connectFrom(plan.source(n), kFloodPort)) {
            refused.fetch_add(1);
            if (++attempts == 50) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          established.fetch_add(1);
        }
      });
  }
  const auto clientsDone = Clock::now();
  ASSERT_EQ(established.load(), plan.connections + 1) << "connections failed for good";

  // Every established connection is accepted and logged once.
  const auto acceptDeadline = clientsDone + std::chrono::seconds(60);
  while (figures.requests.load() < established.load() && Clock::now() < acceptDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto allAccepted = Clock::now();
  EXPECT_EQ(figures.requests.load(), established.load());

  // Then every address reaches the remote list, in batches of 4,096
  // addresses, one commit each, the next right after the last. The bound
  // is for a machine busy with other tests (a run beside them needed more
  // than 360 s); a healthy run ends as soon as the list is whole, and the
  // whole test stays under ctest's 900 s.
  const auto expected = plan.mustBeAdded();
  const std::size_t wantedLines = plan.initialList().size() + expected.size();
  std::vector<std::string> lines;
  const auto listDeadline = Clock::now() + std::chrono::seconds(600);
  for (;;) {
    ASSERT_TRUE(trap.running()) << "the trap ended; its log ends:\n" << fileTail(trap.errPath());
    lines = remoteListLines(bare());
    if (lines.size() >= wantedLines || Clock::now() >= listDeadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto listComplete = Clock::now();
  // A cycle still running after the last address landed adds nothing.
  EXPECT_TRUE(waitUntilUpdatesEnded(trap.errPath(), std::chrono::seconds(120)))
      << fileTail(trap.errPath());
  lines = remoteListLines(bare());

  ASSERT_TRUE(trap.running()) << fileTail(trap.errPath());
  const long peakKb = vmHwmKb(trap.process->pid());
  follower.catchUp();

  {
    std::lock_guard lock(figures.mutex);
    for (const auto& line : figures.failures) ADD_FAILURE() << line;
  }
  if (kSanitized) {
    std::cout << "[ flood    ] sanitizer build: the peak memory bound is not checked\n";
  } else {
    EXPECT_LE(peakKb, kPeakMemoryBoundKb) << "peak resident size in KiB";
  }

  // The list: the initial entries first, unchanged; then every address that
  // needed adding, each exactly once, and nothing else.
  const auto initialLines = plan.initialList();
  ASSERT_GE(lines.size(), initialLines.size());
  EXPECT_TRUE(std::equal(initialLines.begin(), initialLines.end(), lines.begin()));
  std::unordered_map<std::string, int> occurrences;
  for (std::size_t i = initialLines.size(); i < lines.size(); ++i) ++occurrences[lines[i]];
  std::size_t missing = 0, repeated = 0;
  std::string firstMissing, firstRepeated;
  for (const auto& address : expected) {
    const auto it = occurrences.find(address);
    if (it == occurrences.end()) {
      if (missing++ == 0) firstMissing = address;
    } else {
      if (it->second != 1 && repeated++ == 0) firstRepeated = address;
      occurrences.erase(it);
    }
  }
  EXPECT_EQ(missing, 0u) << "first missing: " << firstMissing;
  EXPECT_EQ(repeated, 0u) << "first listed more than once: " << firstRepeated;
  EXPECT_TRUE(occurrences.empty())
      << "unexpected entry: " << (occurrences.empty() ? "" : occurrences.begin()->first);

  // The heavy peers overflow the per-address cap of every take, but no
  // address ever finds the distinct-address cap full: nothing is lost, so
  // no loss may be warned about.
  static_assert(kMaxSpreadPeers + kHeavyPeers < trap::kMaxDistinctAddresses);
  EXPECT_EQ(figures.dropWarnings.load(), 0u);

  // Figures for the record.
  const double floodSeconds = std::chrono::duration<double>(allAccepted - floodStart).count();
  std::lock_guard lock(figures.mutex);
  std::size_t cyclesAdding = 0;
  double longest = 0, longestAdding = 0;
  long mostAdded = 0;
  for (const auto& c : figures.cycles) {
    if (!c.finished) continue;
    const double seconds = std::chrono::duration<double>(c.end - c.start).count();
    longest = std::max(longest, seconds);
    if (c.added > 0) ++cyclesAdding;
    if (c.added > mostAdded) {
      mostAdded = c.added;
      longestAdding = seconds;
    }
  }
  std::cout << "[ flood    ] " << plan.connections << " connections from " << plan.spread
            << " spread + " << kHeavyPeers << " heavy peers, " << kClientThreads
            << " client threads, " << refused.load() << " refused and retried\n"
            << "[ flood    ] all accepted after " << floodSeconds
            << " s: " << static_cast<long>(static_cast<double>(established.load()) / floodSeconds)
            << " connections/s through the whole process\n"
            << "[ flood    ] last address on the remote "
            << std::chrono::duration<double>(listComplete - clientsDone).count()
            << " s after the last connection\n"
            << "[ flood    ] peak memory (VmHWM) " << peakKb / 1024 << " MiB\n"
            << "[ flood    ] " << figures.cycles.size() << " cycles, " << cyclesAdding
            << " adding; longest " << longest << " s; largest added " << mostAdded << " in "
            << longestAdding << " s; " << figures.dropWarnings.load()
            << " takes lost addresses over the caps\n";
  RecordProperty("connections_per_second",
                 static_cast<int>(static_cast<double>(established.load()) / floodSeconds));
  RecordProperty("peak_memory_kib", static_cast<int>(peakKb));
  RecordProperty("cycles", static_cast<int>(figures.cycles.size()));
}

}  // namespace
}  // namespace ipsnare::e2e

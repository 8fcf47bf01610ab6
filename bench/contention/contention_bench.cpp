// Many traps on one list: N processes of the application (N = 2, 4, 8, 16,
// 32, 64) against one local smart-HTTP remote, each starting with its own
// addresses already in its queue journal, all started at the same moment.
// For each N: the time until every address is on the remote, the pushes
// attempted, the pushes refused and retried, and the addresses lost (must
// be 0). Runs only inside a network namespace of its own:
//   tests/netns-exec build/bench/contention/contention_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "trap/journal.hpp"
#include "traps_on_one_list.hpp"

namespace {

using namespace ipsnare;
using namespace ipsnare::fixtures;
using Clock = std::chrono::steady_clock;

constexpr int kAddressesPerTrap = 4;

std::string address(int trap, int i) {
  return "198.18." + std::to_string(trap) + "." + std::to_string(i + 1);
}

void BM_TrapsOnOneList(benchmark::State& state) {
  if (!inTestNamespace()) {
    state.SkipWithError("needs a network namespace of its own (IPSNARE_NETNS=1)");
    for (auto _ : state) {
    }
    return;
  }
  const int traps = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench::TrapsOnOneList list(traps);
    std::set<std::string> mustLand;
    for (int t = 0; t < traps; ++t) {
      std::vector<trap::QueueAddr> records;
      for (int i = 0; i < kAddressesPerTrap; ++i) {
        records.push_back(
            {*net::IpAddress::parse(address(t, i)), std::chrono::system_clock::now(), ":2222"});
        mustLand.insert(address(t, i));
      }
      // A journal left by an earlier run: the trap restores it at start.
      std::ofstream journal(list.workDir(t) + "/" + std::string(trap::kJournalFile));
      journal << trap::kJournalHeader;
      for (const auto& record : records) journal << trap::journalLine(record);
    }

    const auto start = Clock::now();
    for (int t = 0; t < traps; ++t) list.start(t, 1000);
    bool landed = false;
    while (Clock::now() - start < std::chrono::minutes(10)) {
      const auto listed = list.listed();
      landed = std::includes(listed.begin(), listed.end(), mustLand.begin(), mustLand.end());
      if (landed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);

    std::size_t pushes = 0, refused = 0, ended = 0;
    for (int t = 0; t < traps; ++t) {
      pushes += countText(list.errPath(t), "Pushing the changes");
      refused += countText(list.errPath(t), "Push rejected, retrying the update");
      ended += list.process(t).waitExit(std::chrono::milliseconds(0)).has_value();
    }
    list.stop();
    const auto listed = list.listed();
    std::size_t lost = 0;
    for (const auto& a : mustLand) lost += listed.count(a) == 0;
    state.counters["seconds"] = seconds;
    state.counters["addresses"] = static_cast<double>(mustLand.size());
    state.counters["pushes"] = static_cast<double>(pushes);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["traps_ended"] = static_cast<double>(ended);
    if (!landed) state.SkipWithError("not every address landed within 10 minutes");
  }
}
BENCHMARK(BM_TrapsOnOneList)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// The working copy's .git over many cycles, with and without object store
// compaction, and what compaction costs.
//
// Two working copies, each with its own local bare remote seeded with the
// same list, run the same cycles (append 3 addresses, rewrite the list,
// stage, commit, push). Copy A calls compactObjectStore with the default
// policy after every push; copy B never compacts. Every tenth of the run a
// line shows both .git sizes, and at the end the counters give the sizes,
// a fresh clone of A's remote made by git (as a smart-HTTP server would
// pack it), the compaction times and the bytes each push added to the
// remote. Run by hand, e.g.
//   build/bench/repo/compaction_bench --benchmark_filter='/100000/'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "repo/git_client.hpp"
#include "repo/git_maintenance.hpp"
#include "repo/update_cycle.hpp"

namespace {

using namespace ipsnare;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ipText(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::uint64_t diskBytes(const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_blocks) * 512u;
  }
  return total;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

// Resident memory now, from /proc/self/statm.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct WorkingCopy {
  std::string bare;
  std::string work;
  repo::git::Repository repo;
  repo::git::Remote origin;
};

// Rewrites the list, commits and pushes with the server's progress
// messages sent to /dev/null; answers the bytes the push added to the remote.
std::uint64_t cycle(WorkingCopy& copy, const std::string& list) {
  {
    std::ofstream out(copy.work + "/list.txt", std::ios::binary | std::ios::trunc);
    out << list;
  }
  git_repository* r = copy.repo.get();
  if (!repo::git::stagePath(r, "list.txt").ok()) std::abort();
  if (!repo::git::commitAll(r, "main", "Add 3 new addresses\n", repo::kRobotName, repo::kRobotEmail).ok())
    std::abort();
  const auto remoteBefore = diskBytes(copy.bare + "/objects");
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  const auto pushed = repo::git::push(copy.origin.get(), "main", {});
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  if (pushed.outcome != repo::git::PushOutcome::Pushed) std::abort();
  return diskBytes(copy.bare + "/objects") - remoteBefore;
}

void BM_CompactionOverCycles(benchmark::State& state) {
  const auto entries = static_cast<std::uint32_t>(state.range(0));
  const int cycles = static_cast<int>(state.range(1));
  repo::git::initLibrary();
  char pattern[] = "/tmp/ipsnare-compaction-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  const std::string git = "git -c user.name=b -c user.email=b@b -c init.defaultBranch=main ";

  std::string list;
  list.reserve(entries * 16u);
  for (std::uint32_t i = 0; i < entries; ++i) list += ipText(0x01000000u + i * 7) + "\n";
  const std::string seed = root + "/seed";
  fs::create_directories(seed);
  std::ofstream(seed + "/list.txt", std::ios::binary) << list;
  run("cd " + seed + " && " + git + "init -q && " + git + "add list.txt && " + git +
      "commit -qm seed && " + git + "clone -q --bare . ../a.git && " + git +
      "clone -q --bare . ../b.git");

  WorkingCopy a{root + "/a.git", root + "/a", {}, {}};
  WorkingCopy b{root + "/b.git", root + "/b", {}, {}};
  for (WorkingCopy* copy : {&a, &b}) {
    auto cloned = repo::git::cloneRepository("file://" + copy->bare, copy->work, {});
    if (!cloned) std::abort();
    copy->repo = std::move(cloned).value();
    auto origin = repo::git::lookupOrigin(copy->repo.get());
    if (!origin) std::abort();
    copy->origin = std::move(origin).value();
  }
  const auto cloneBytes = diskBytes(a.work + "/.git");

  double compactMsTotal = 0, compactMsMax = 0, cycleMsTotal = 0;
  int compactions = 0;
  std::uint64_t pushBytesTotal = 0, peakGitA = 0;
  const repo::git::CompactPolicy policy;
  std::printf("%8s %14s %14s %12s %10s %8s\n", "cycle", "git_A_bytes", "git_B_bytes", "compact_ms",
              "packs_A", "rss_MiB");
  for (auto _ : state) {
    for (int n = 1; n <= cycles; ++n) {
      for (int j = 0; j < 3; ++j)
        list += ipText(0xC6000000u + static_cast<std::uint32_t>(n * 3 + j)) + "\n";
      const auto t0 = Clock::now();
      pushBytesTotal += cycle(a, list);
      const auto t1 = Clock::now();
      const auto gitBefore = diskBytes(a.work + "/.git");
      peakGitA = std::max(peakGitA, gitBefore);
      auto outcome = repo::git::compactObjectStore(a.repo.get(), policy);
      const auto t2 = Clock::now();
      if (!outcome) {
        std::fprintf(stderr, "compaction failed: %s\n", outcome.error().c_str());
        std::abort();
      }
      // The moment the new pack is in place and nothing is removed yet.
      peakGitA = std::max(peakGitA, gitBefore + outcome->packBytes);
      cycleMsTotal += ms(t1 - t0);
      if (outcome->compacted) {
        ++compactions;
        compactMsTotal += ms(t2 - t1);
        compactMsMax = std::max(compactMsMax, ms(t2 - t1));
      }
      cycle(b, list);
      if (n % std::max(cycles / 10, 1) == 0)
        std::printf("%8d %14llu %14llu %12.0f %10zu %8.1f\n", n,
                    static_cast<unsigned long long>(diskBytes(a.work + "/.git")),
                    static_cast<unsigned long long>(diskBytes(b.work + "/.git")),
                    outcome->compacted ? ms(t2 - t1) : 0.0, outcome->packsAfter, residentMiB());
      std::fflush(stdout);
    }
  }
  const auto withCompaction = diskBytes(a.work + "/.git");
  // The costliest roll-up there can be: every pack and loose object of A
  // into one pack, i.e. the whole history re-deltified.
  const double cpuBefore = cpuSeconds();
  const auto f0 = Clock::now();
  auto folded = repo::git::compactObjectStore(
      a.repo.get(), repo::git::CompactPolicy{.maxLooseBytes = 0, .maxPacks = 1});
  const double foldMs = ms(Clock::now() - f0);
  const double foldCpu = cpuSeconds() - cpuBefore;
  if (!folded) std::abort();
  run(git + "clone -q --no-local file://" + a.bare + " " + root + "/fresh");
  const auto fresh = diskBytes(root + "/fresh/.git");

  const auto without = diskBytes(b.work + "/.git");

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["clone_bytes_at_start"] = static_cast<double>(cloneBytes);
  state.counters["git_bytes_compacted"] = static_cast<double>(withCompaction);
  state.counters["git_bytes_peak_compacted"] = static_cast<double>(peakGitA);
  state.counters["git_bytes_uncompacted"] = static_cast<double>(without);
  state.counters["uncompacted_over_compacted"] =
      static_cast<double>(without) / static_cast<double>(withCompaction);
  state.counters["fresh_clone_bytes"] = static_cast<double>(fresh);
  state.counters["bound_bytes"] = static_cast<double>(2 * fresh + (32u << 20));
  state.counters["compactions"] = compactions;
  state.counters["compact_ms_mean"] = compactions ? compactMsTotal / compactions : 0;
  state.counters["compact_ms_max"] = compactMsMax;
  state.counters["fold_all_ms"] = foldMs;
  state.counters["fold_all_cpu_s"] = foldCpu;
  state.counters["git_bytes_folded"] = static_cast<double>(diskBytes(a.work + "/.git"));
  state.counters["cycle_ms_mean"] = cycleMsTotal / cycles;
  state.counters["push_bytes_mean"] = static_cast<double>(pushBytesTotal) / cycles;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;

  a.repo.reset();
  b.repo.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_CompactionOverCycles)
    ->Args({100'000, 100})
    ->Args({100'000, 1'000})
    ->Args({1'000'000, 100})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

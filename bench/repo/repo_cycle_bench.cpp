// One update cycle against a local bare repository whose list holds
// 1,000,000 entries, adding 1,000 addresses: the time of each phase (pull,
// read, decode, merge, encode, write, commit, push) and the peak memory.
//
// BM_CyclePhases runs the phases one by one, as the cycle does, and needs no
// network. BM_FullUpdate runs the real `update` including the address
// reports, whose lookups are pointed at loopback; it only runs inside a
// network namespace (IPSNARE_NETNS=1), e.g.
//   /work/shared/netns-run --resolver 127.0.0.1 env IPSNARE_NETNS=1
//   build/bench/repo/repo_cycle_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "blacklist/blacklist.hpp"
#include "enrich/geo.hpp"
#include "enrich/provision.hpp"
#include "enrich/reverse_dns.hpp"
#include "log/log.hpp"
#include "repo/git_client.hpp"
#include "repo/update_cycle.hpp"
#include "trap/queue.hpp"

namespace {

using namespace ipsnare;
using Clock = std::chrono::steady_clock;

constexpr int kListEntries = 1'000'000;
// Each round uses this many consecutive addresses, so it is also the stride between the blocks of
// two rounds.
constexpr int kAdded = 1'000;

// Writes the highest byte first: 0x01000007 becomes 1.0.0.7.
std::string ipText(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// A bare repository "list.git" with a 1,000,000-entry list.txt, made once.
const std::string& bareRepository() {
  // The initializer runs on the first call only; later calls, from either benchmark, get the same
  // folder, including whatever earlier cycles pushed into it.
  static const std::string root = [] {
    char pattern[] = "/tmp/ipsnare-bench-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    const std::string seed = dir + "/seed";
    std::filesystem::create_directories(seed);
    {
      // The inner scope closes the stream, so the whole list is on disk before git add reads it.
      std::ofstream out(seed + "/list.txt");
      for (std::uint32_t i = 0; i < kListEntries; ++i) out << ipText(0x01000000u + i * 7) << '\n';
    }
    // Identity and branch name are given on the command line so that the result does not depend on
    // the user's git configuration; the cycles pull and push "main".
    const std::string git = "git -c user.name=b -c user.email=b@b -c init.defaultBranch=main ";
    // The && chain stops at the first failing step, so the single exit status below covers them
    // all.
    const std::string cmd = "cd " + seed + " && " + git + "init -q && " + git + "add list.txt && " +
                            git + "commit -qm seed && " + git + "clone -q --bare . ../list.git";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // A plain buffer: the handler runs after the static string is gone.
    static char removeAtExit[64];
    std::snprintf(removeAtExit, sizeof removeAtExit, "%s", dir.c_str());
    // atexit takes a plain function pointer, so the lambda cannot capture; it reaches the path
    // through the static buffer instead.
    std::atexit([] { std::filesystem::remove_all(removeAtExit); });
    return dir;
  }();
  return root;
}

trap::PendingQueue& pendingQueue() {
  static trap::PendingQueue queue;
  return queue;
}

void enqueueNewAddresses(std::uint32_t round) {
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kAdded; ++i)
    pendingQueue().enqueueAddr(
        {net::IpAddress::fromV4(0xC6000000u + round * kAdded + i), now, ":2222"});
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Linux reports this in KiB, as the highest value since the process started. It never falls, so it
// includes building the fixture and any benchmark run earlier.
long peakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Members are destroyed in reverse order, so origin goes before the repo it was looked up from.
struct Clone {
  std::string dir;
  repo::git::Repository repo;
  repo::git::Remote origin;
};

Clone freshClone(const std::string& name) {
  Clone copy;
  copy.dir = bareRepository() + "/" + name;
  // The name is reused in every iteration, and a clone needs an empty target.
  std::filesystem::remove_all(copy.dir);
  auto cloned = repo::git::cloneRepository(bareRepository() + "/list.git", copy.dir + "/repo", {});
  if (!cloned) std::abort();
  copy.repo = std::move(cloned).value();
  auto origin = repo::git::lookupOrigin(copy.repo.get());
  if (!origin) std::abort();
  copy.origin = std::move(origin).value();
  return copy;
}

void BM_CyclePhases(benchmark::State& state) {
  repo::git::initLibrary();
  log::ScopedLogSink quiet(sys::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  double pull = 0, read = 0, decode = 0, merge = 0, encode = 0, write = 0, commit = 0, push = 0;
  std::uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Cloned just before the cycle, so the pull finds nothing new to fetch. The list still grows
    // between iterations: 1,000,000 entries, then 1,001,000.
    Clone copy = freshClone("phases");
    enqueueNewAddresses(round++);
    state.ResumeTiming();
    git_repository* r = copy.repo.get();
    const repo::git::Credentials none;

    auto t0 = Clock::now();
    if (!repo::git::pull(r, copy.origin.get(), "main", none).ok()) std::abort();
    auto t1 = Clock::now();
    // The list is read from the commit, not from the working file; finding the tip counts as part
    // of the read phase.
    const auto tip = repo::git::localBranchTip(r, "main");
    const auto content =
        repo::git::readFileAtCommit(r, tip.value(), "list.txt", blacklist::kMaxListFileBytes);
    auto t2 = Clock::now();
    auto entries = blacklist::decodeBlacklist("list.txt", content.value()).value();
    auto t3 = Clock::now();
    // The merge phase covers taking the queue and building the index as well as the lookups.
    const auto taken = pendingQueue().takeQueue();
    blacklist::BlacklistIndex index(entries);
    for (const auto& record : taken) {
      if (index.isListed(record.IP).value()) continue;
      std::string text = record.IP.toString();
      // Keeps the index in step with entries, so an address queued twice is added once. It must
      // come before the move below, which empties text.
      index.append(text);
      entries.push_back(std::move(text));
    }
    auto t4 = Clock::now();
    const std::string bytes = blacklist::encodeBlacklist("list.txt", entries).value();
    auto t5 = Clock::now();
    {
      // Closing the stream inside this scope puts the final flush into the write phase and
      // completes the file before it is staged.
      std::ofstream out(copy.dir + "/repo/list.txt", std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    auto t6 = Clock::now();
    if (!repo::git::stagePath(r, "list.txt").ok()) std::abort();
    if (!repo::git::commitAll(r, "main", "bench", repo::kRobotName, repo::kRobotEmail).ok()) std::abort();
    auto t7 = Clock::now();
    // Any outcome but Pushed aborts, so a rejected push can't pass as a fast one.
    if (repo::git::push(copy.origin.get(), "main", none).outcome != repo::git::PushOutcome::Pushed) std::abort();
    auto t8 = Clock::now();

    // Summed apart from the framework's own time, which also includes freeing the clone and the
    // list at the end of each iteration.
    pull += ms(t1 - t0);
    read += ms(t2 - t1);
    decode += ms(t3 - t2);
    merge += ms(t4 - t3);
    encode += ms(t5 - t4);
    write += ms(t6 - t5);
    commit += ms(t7 - t6);
    push += ms(t8 - t7);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pull_ms"] = pull / n;
  state.counters["read_ms"] = read / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["merge_ms"] = merge / n;
  state.counters["encode_ms"] = encode / n;
  state.counters["write_ms"] = write / n;
  state.counters["commit_ms"] = commit / n;
  state.counters["push_ms"] = push / n;
  // A peak, not a sum, so it is not divided by the iterations.
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024.0;
}
BENCHMARK(BM_CyclePhases)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullUpdate(benchmark::State& state) {
  const char* netns = std::getenv("IPSNARE_NETNS");
  if (netns == nullptr || std::string(netns) != "1") {
    // After this call the library skips the loop body, so the empty loop below does no work.
    state.SkipWithError("needs a network namespace of its own (IPSNARE_NETNS=1)");
    for (auto _ : state) {
    }
    return;
  }
  repo::git::initLibrary();
  enrich::ProvisionSettings databases;
  databases.mirrorBase = "http://127.0.0.1:9/";
  enrich::GeoDatabases readers(databases);
  enrich::ResolverSettings resolvers;
  resolvers.publicServers = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  const repo::Enrichment enrichment{resolvers, readers};
  repo::UpdateSettings settings;
  settings.branch = "main";
  settings.repoFile = "list.txt";
  log::ScopedLogSink quiet(sys::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  // Starts past the rounds BM_CyclePhases uses (0 to 2), since both push to the same repository;
  // round 100 begins at 198.1.134.160.
  std::uint32_t round = 100;
  // Restored after each cycle, so the process does not stay inside a clone that the next round
  // deletes.
  const auto cwd = std::filesystem::current_path();
  for (auto _ : state) {
    state.PauseTiming();
    Clone copy = freshClone("full");
    std::filesystem::current_path(copy.dir);  // the cycle writes "repo/..."
    enqueueNewAddresses(round++);
    state.ResumeTiming();
    const auto workingCopy = repo::WorkingCopy::open(settings.repoFile);
    if (!workingCopy) std::abort();
    const repo::CycleOptions options;
    repo::TaskEvents events;
    repo::update({copy.repo.get(), copy.origin.get(), settings, *workingCopy, pendingQueue(),
                  enrichment, options, {}, events});
    state.PauseTiming();
    std::filesystem::current_path(cwd);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024.0;
}
BENCHMARK(BM_FullUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

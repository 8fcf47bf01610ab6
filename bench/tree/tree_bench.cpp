// What a wide root tree costs a cycle: the real update cycle, one address at
// a time with a day file, against a remote whose root holds the list beside
// N other files (anyone with push access can make it so). Per width: the
// root tree's bytes, the cycle's time (best and median of the runs), the
// CPU time the trap and its git children spent on it (median; the server's
// side is not counted, and on a busy machine this is the steadier figure),
// that CPU time above the first row's per megabyte of root above its root,
// the process's peak resident size during the cycles (the peak is reset
// before each) against its size before them, and the largest git child's.
//
//   tests/netns-exec build/bench/tree/tree_bench [ENTRIES...]
//
// Without arguments: 0 (the cycle's fixed cost: fetch, push, lookups),
// 75,000, 150,000, 300,000 and 600,000 entries. The goal at 600,000
// entries: under 2 s and 100 MB a cycle. Linear in the bytes of the trees
// on the path means a steady CPU time per megabyte above the first row.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/cycle_rig.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/memory_file.hpp"
#include "fixtures/proc_status.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "log/log.hpp"

namespace {

using namespace ipsnare;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

// The table goes to the process's standard output as it was at start; the
// cycle's own standard output (the server's progress) goes to /dev/null.
FILE* table = stdout;

// Resets the process's peak resident size to its current size.
void resetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// A bare remote whose root holds list.txt and `width` files beside it.
void makeWideRemote(const std::string& remotes, std::size_t width) {
  fixtures::createBareRepository(remotes, "list", "main", {{"list.txt", "192.0.2.1\n"}});
  const std::string bare = remotes + "/list.git";
  auto entries = fixtures::parseTreeListing(fixtures::gitOutput(bare, "ls-tree -z main"));
  const std::string some = fixtures::gitOutput(bare, "hash-object -w --stdin </dev/null");
  for (std::size_t i = 0; i < width; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%07zu.txt", i);
    entries.push_back({"100644", some, name});
  }
  const std::string root = fixtures::writeRawTree(bare, std::move(entries));
  fixtures::runShell("cd " + fixtures::shellQuote(bare) +
                     " && c=$(git -c user.name=o -c user.email=o@o commit-tree " + root +
                     " -p main -m wide) && git update-ref refs/heads/main $c");
}

// The first row's root size and median CPU time, which the later rows are
// read against.
struct Base {
  bool set = false;
  std::size_t rootBytes = 0;
  double cpuMs = 0;
};

// CPU time of this process and of its children waited for so far.
double cpuMs() {
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int measure(std::size_t width, Base& base) {
  fixtures::TempDir tmp;
  const std::string remotes = tmp / "remotes";
  std::filesystem::create_directories(remotes);
  makeWideRemote(remotes, width);
  const std::string bare = remotes + "/list.git";
  const std::size_t rootBytes = std::stoull(fixtures::gitOutput(bare, "cat-file -s main^{tree}"));
  fixtures::GitHttpServer server(remotes, "robot", "Tree-Pa55", tmp.path());

  const std::string work = tmp / "work";
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);  // the cycle writes "repo/..."
  fixtures::CycleRig rig(server.url("list"), "robot", "Tree-Pa55");
  if (!rig.error().empty()) {
    std::fprintf(table, "clone: %s\n", rig.error().c_str());
    return 1;
  }

  std::vector<double> times, cpu;
  long peakKib = 0, baseKib = 0;
  std::uint32_t next = 0xC6120000u;  // 198.18.0.0, never in the list
  for (int run = 0; run < kRuns; ++run) {
    rig.queue.enqueueAddr(
        {net::IpAddress::fromV4(next++), std::chrono::system_clock::now(), ":2222"});
    ::malloc_trim(0);
    resetPeak();
    baseKib = std::max(baseKib, fixtures::procStatusKb("self", "VmRSS:"));
    const auto start = Clock::now();
    const double cpuBefore = cpuMs();
    const repo::CycleOutcome outcome = rig.update();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(cpuMs() - cpuBefore);
    peakKib = std::max(peakKib, fixtures::procStatusKb("self", "VmHWM:"));
    if (outcome.added != 1) {
      std::fprintf(table, "run %d added %zu addresses\n", run, outcome.added);
      return 1;
    }
  }
  const double cpuMedian = median(cpu);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  if (!base.set) base = {true, rootBytes, cpuMedian};
  const double megabytes = static_cast<double>(rootBytes - base.rootBytes) / 1e6;
  const double perMegabyte = megabytes > 0 ? (cpuMedian - base.cpuMs) / megabytes : 0;
  std::fprintf(table, "%10zu %12zu %9.0f %10.0f %8.0f %11.0f %9ld %9ld %12ld\n", width, rootBytes,
               *std::min_element(times.begin(), times.end()), median(times), cpuMedian, perMegabyte,
               baseKib, peakKib, children.ru_maxrss);
  std::fflush(table);
  std::filesystem::current_path("/");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  table = fixtures::cycleBenchTable(argv[0]);
  if (!table) return 2;
  std::vector<std::size_t> widths = {0, 75'000, 150'000, 300'000, 600'000};
  if (argc > 1) {
    widths.clear();
    for (int i = 1; i < argc; ++i) widths.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  std::fprintf(table, "%10s %12s %9s %10s %8s %11s %9s %9s %12s\n", "entries", "root_bytes",
               "best_ms", "median_ms", "cpu_ms", "cpu_ms/MB+", "rss_kib", "peak_kib",
               "git_max_kib");
  Base base;
  for (const std::size_t width : widths)
    if (int rc = measure(width, base); rc != 0) return rc;
  return 0;
}

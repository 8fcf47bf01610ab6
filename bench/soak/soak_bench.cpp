// Months unattended in minutes: the real update cycle back to back against a
// smart-HTTP remote on loopback, each cycle adding a few new addresses, and
// every so many cycles one line of what could grow: the working copy's .git
// against a fresh clone's, resident memory, open descriptors, threads, the
// cycle's time, the bytes its push sent (the request bodies the server
// received: thin packs) and what the push added to the remote's disk
// (receive-pack keeps a small push loose, so that is the whole list blob).
// The peak column is
// the process's highest resident size so far: at 5,000,000 entries it is
// what the unit's MemoryMax must stay above.
//
//   tests/netns-exec build/bench/soak/soak_bench [ENTRIES CYCLES EVERY]
//
// Without arguments it runs 2,000 cycles on a 100,000-entry list (a line
// every 100) and then 200 cycles on a 1,000,000-entry list (every 20).
// Flat means: .git within 3 x the list's compressed size + 32 MB at every line; resident memory
// at the last line within 10 MB of the first; descriptors and threads
// constant; the last cycle time within 1.5x of the first line's.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

// Disk used by a folder tree (allocated blocks), in bytes.
// The bodies of the pushes among the server's requests: the packs sent.
std::uint64_t pushedBytes(const std::string& requests) {
  std::uint64_t total = 0;
  std::istringstream in(requests);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"POST\"") == std::string::npos ||
        line.find("/git-receive-pack\"") == std::string::npos)
      continue;
    const auto at = line.find("\"bytes\": ");
    if (at != std::string::npos) total += std::strtoull(line.c_str() + at + 9, nullptr, 10);
  }
  return total;
}

std::uint64_t diskBytes(const std::string& path) {
  std::uint64_t total = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(path, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0)
      total += static_cast<std::uint64_t>(info.st_blocks) * 512;
  }
  return total;
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::string ipText(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// The table goes to the process's standard output as it was at start; the
// cycle's own standard output (the server's progress) goes to /dev/null.
FILE* table = stdout;

int soak(std::uint32_t entries, int cycles, int every) {
  fixtures::TempDir tmp;
  const std::string remotes = tmp / "remotes";
  std::filesystem::create_directories(remotes);
  {
    std::string list;
    for (std::uint32_t i = 0; i < entries; ++i) list += ipText(0x01000000u + i * 7) + "\n";
    fixtures::createBareRepository(remotes, "list", "main", {{"list.txt", list}});
  }
  fixtures::GitHttpServer server(remotes, "robot", "Soak-Pa55", tmp.path());
  const std::string bare = remotes + "/list.git";

  const std::string work = tmp / "work";
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);  // the cycle writes "repo/..."
  fixtures::CycleRig rig(server.url("list"), "robot", "Soak-Pa55");
  if (!rig.error().empty()) {
    std::fprintf(table, "clone: %s\n", rig.error().c_str());
    return 1;
  }

  std::fprintf(table, "%8s %12s %12s %12s %7s %10s %10s %5s %7s %10s %12s %12s\n", "cycle",
               "git_bytes", "clone_bytes", "list_gz", "git/gz", "rss_kib", "peak_kib", "fds",
               "threads", "cycle_ms", "push_bytes", "remote_grew");
  std::uint32_t next = 0xC6120000u;  // 198.18.0.0, never in the list
  for (int n = 1; n <= cycles; ++n) {
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 3; ++i)
      rig.queue.enqueueAddr({net::IpAddress::fromV4(next++), now, ":2222"});
    const std::uint64_t remoteBefore = diskBytes(bare + "/objects");
    const std::size_t requestsBefore = server.requestLog().size();
    const auto start = Clock::now();
    const repo::CycleOutcome outcome = rig.update();
    ::malloc_trim(0);  // as the update task does after each cycle
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (outcome.added != 3) {
      std::fprintf(table, "cycle %d added %zu addresses\n", n, outcome.added);
      return 1;
    }
    if (n % every != 0 && n != 1) continue;
    const std::uint64_t pushed = pushedBytes(server.requestLog().substr(requestsBefore));
    const std::uint64_t grew = diskBytes(bare + "/objects") - remoteBefore;
    const std::string fresh = tmp / "fresh";
    std::filesystem::remove_all(fresh);
    // --no-local: a real transfer and pack, as a new trap would get.
    fixtures::runShell("git clone -q --bare --no-local " + fixtures::shellQuote(bare) + " " +
                       fixtures::shellQuote(fresh));
    std::string gz;
    fixtures::runShell("gzip -c repo/list.txt | wc -c", &gz);
    const double listGz = std::max(1.0, std::atof(gz.c_str()));
    const auto gitBytes = diskBytes("repo/.git");
    std::fprintf(table,
                 "%8d %12llu %12llu %12.0f %7.2f %10ld %10ld %5zu %7ld %10.0f %12llu %12llu\n", n,
                 static_cast<unsigned long long>(gitBytes),
                 static_cast<unsigned long long>(diskBytes(fresh)), listGz,
                 static_cast<double>(gitBytes) / listGz, fixtures::procStatusKb("self", "VmRSS:"),
                 fixtures::procStatusKb("self", "VmHWM:"), openDescriptors(),
                 fixtures::procStatusKb("self", "Threads:"), ms,
                 static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(grew));
    std::fflush(table);
  }
  std::filesystem::current_path("/");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  table = fixtures::cycleBenchTable(argv[0]);
  if (!table) return 2;
  if (argc == 4)
    return soak(static_cast<std::uint32_t>(std::atol(argv[1])), std::atoi(argv[2]),
                std::atoi(argv[3]));
  std::fprintf(table, "100,000 entries\n");
  if (int rc = soak(100'000, 2000, 100); rc != 0) return rc;
  std::fprintf(table, "1,000,000 entries\n");
  return soak(1'000'000, 200, 20);
}

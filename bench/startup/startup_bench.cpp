// What start-up costs against remotes of growing history: a 100,000-entry
// list at the tip of 1,000, 10,000 and 100,000 commits (each touching a
// small day file, made with git fast-import), served over smart HTTP on
// loopback. For each, the time the update task's clone and first read of
// the list take (what readiness waits for) and what the clone put on disk.
//
//   tests/netns-exec build/bench/startup/startup_bench [COMMITS...]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "git/engine.hpp"
#include "git/runner.hpp"
#include "repo/update_cycle.hpp"

namespace {

using namespace ipsnare;
std::FILE* table = stdout;
using Clock = std::chrono::steady_clock;

std::uint64_t diskBytes(const std::string& path) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

int run(int commits) {
  fixtures::TempDir tmp;
  const std::string remotes = tmp / "remotes";
  std::filesystem::create_directories(remotes);
  std::string list;
  for (int i = 0; i < 100000; ++i)
    list += std::to_string(10 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
            std::to_string(i % 256) + ".1\n";
  fixtures::createBareRepository(remotes, "list", "main", {{"list.txt", list}});
  const std::string bare = remotes + "/list.git";
  const std::string history =
      "cd " + fixtures::shellQuote(bare) + " && { for i in $(seq " + std::to_string(commits) +
      "); do echo 'commit refs/heads/main'; echo \"committer o <o@o> $((1700000000 + i)) +0000\"; "
      "echo 'data 2'; echo 'h'; if [ $i = 1 ]; then echo 'from main^0'; fi; "
      "echo \"M 100644 inline logs/$((i % 500)).txt\"; echo \"data ${#i}\"; echo -n $i; echo; "
      "done; } | git fast-import --quiet && git repack -adq";
  if (fixtures::runShell(history) != 0) return 1;
  fixtures::GitHttpServer server(remotes, "robot", "Bench-Pa55", tmp.path());
  std::filesystem::current_path(tmp.path());
  const git::RemoteAccess remote = git::remoteAccess(server.url("list"), "robot", "Bench-Pa55");
  const git::Secrets secrets;
  const git::GitRunner runner(remote, "repo", {}, secrets);
  git::Engine engine(runner);
  auto budget = budget::CycleBudget::unbounded();
  const auto start = Clock::now();
  if (auto cloned = engine.clone(budget, remote.url); !cloned) {
    std::fprintf(stderr, "clone: %s\n", cloned.error().c_str());
    return 1;
  }
  const auto tree = engine.treeOf(budget, "HEAD");
  auto entry = engine.entryAt(budget, *tree, {"list.txt"}, [](std::size_t, const std::string&) {
    return std::string("not a file");
  });
  auto content = engine.readBlob(budget, entry->id, 64u << 20);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!content || content->size() != list.size()) return 1;
  std::fprintf(table, "%10d %14llu %12.2f %14llu\n", commits,
               static_cast<unsigned long long>(diskBytes(bare + "/objects")), seconds,
               static_cast<unsigned long long>(diskBytes("repo/.git")));
  std::fflush(table);
  std::filesystem::current_path("/");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fixtures::inTestNamespace()) {
    std::fprintf(stderr, "run it in a network namespace of its own: tests/netns-exec %s\n",
                 argv[0]);
    return 2;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  // The server's progress goes to standard output; the table does not.
  table = ::fdopen(::dup(STDOUT_FILENO), "w");
  ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
  std::fprintf(table, "%10s %14s %12s %14s\n", "commits", "remote_bytes", "ready_s", "clone_bytes");
  for (int commits : sizes)
    if (int rc = run(commits); rc != 0) return rc;
  return 0;
}

// The whole trap in one process, through the start-up the product runs:
// two listeners, the queue with its journal, the log, the metrics counters
// and the update task, all running at once while clients knock on both
// listeners. Run under ThreadSanitizer by scripts/sanitize, this is the one
// place where every shared object is used by every thread that shares it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/memory_file.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "log/log.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;

bool knock(const std::string& from, int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return false;
  char c;
  return ::recv(fd.get(), &c, 1, 0) == 0;  // closed by the trap without a byte
}

TEST(WholeProcess, ListenersQueueJournalLogAndUpdateTaskRunTogether) {
  if (!inTestNamespace()) GTEST_SKIP() << "needs its own network namespace";
  static TempDir tmp;
  ASSERT_EQ(preparePeersAndResolver(tmp.path()), "");
  createBareRepository(tmp.path(), "remote", "main", {{"list.txt", "192.0.2.1"}});
  const std::string work = tmp / "work";
  std::filesystem::create_directories(work);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  config::Settings settings;
  settings.listen = "127.0.0.1:2371,127.0.0.1:2372";
  settings.gitRepo = tmp / "remote.git";
  settings.gitBranch = "main";
  settings.repoFile = "list.txt";
  settings.repoLogDir = "logs";
  static fixtures::CapturedLog sink(
      sys::UniqueFd(::open((tmp / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)));
  log::setLogLevel(log::LogLevel::Trace);

  app::BuiltIns builtIns;
  builtIns.journal = {"queue.journal", 50ms};
  builtIns.update.pause = 50ms;
  builtIns.databases.mirrorBase = "http://127.0.0.1:9/";
  builtIns.resolvers.publicServers = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  auto application = app::startApplication(settings, builtIns);
  const auto added = [&application] { return application->counters().addressesAdded(); };

  // Two clients, each on both listeners, each address twice.
  constexpr int kPerClient = 10;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([c, &failed] {
        for (int round = 0; round < 2; ++round)
          for (int i = 1; i <= kPerClient; ++i)
            if (!knock("203.0.113." + std::to_string(c * kPerClient + i), 2371 + (i + round) % 2))
              failed.fetch_add(1);
      });
  }
  EXPECT_EQ(failed.load(), 0);
  for (auto end = std::chrono::steady_clock::now() + 60s; added() < 2 * kPerClient;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << readFile(tmp / "log");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(application->counters().trapped(), 4u * kPerClient);
  // Every task stops and is waited for.
  application.reset();

  const auto lines = splitLines(showFile(tmp / "remote.git", "main", "list.txt"));
  EXPECT_EQ(lines.size(), 1u + 2 * kPerClient);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
}

}  // namespace
}  // namespace ipsnare

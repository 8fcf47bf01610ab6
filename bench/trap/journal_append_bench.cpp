// What a queued record costs a listener, with the queue journal on and off,
// without the network around it:
//
//   BM_JournalLine   making a record's journal line (before any lock)
//   BM_RecordWrite   one write of a journal line to a file opened for
//                    appending and synced once a second: what the journal
//                    cannot do without while every record reaches the kernel
//                    before the listener accepts again
//   BM_Enqueue/0     enqueueAddr of a new record, no journal
//   BM_Enqueue/1     the same with the journal on
//
// BM_Enqueue/1 less BM_Enqueue/0 less BM_RecordWrite is what the journal
// costs a listener beyond its write. Every 65,536 records the queue is taken
// and the take acknowledged, outside the timing, so that the caps never bind.
// Files live in a fresh folder under /tmp (or $IPSNARE_BENCH_DIR).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/memory_file.hpp"
#include "log/log.hpp"
#include "trap/journal.hpp"
#include "trap/queue.hpp"

using namespace ipsnare;

namespace {

constexpr std::uint32_t kTakeEvery = 65536;

std::string benchFolder(const char* what) {
  const char* base = std::getenv("IPSNARE_BENCH_DIR");
  const std::string dir = std::string(base ? base : "/tmp") + "/ipsnare-append-bench-" +
                          std::to_string(::getpid()) + "-" + what;
  std::filesystem::create_directories(dir);
  return dir;
}

// A public address per index, as a listener sees a flood of new peers.
trap::QueueAddr record(std::uint32_t i) {
  return trap::QueueAddr{net::IpAddress::fromV4(0x01000000u + i % kTakeEvery),
                         std::chrono::system_clock::now(), "0.0.0.0:2222"};
}

void BM_JournalLine(benchmark::State& state) {
  const trap::QueueAddr r = record(0x00ABCDEF);
  for (auto _ : state) benchmark::DoNotOptimize(trap::journalLine(r));
}
BENCHMARK(BM_JournalLine);

void BM_RecordWrite(benchmark::State& state) {
  const std::string dir = benchFolder("write");
  const std::string path = dir + "/records";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  std::jthread syncer([fd](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::fdatasync(fd);
    }
  });
  const std::string line = trap::journalLine(record(0x00ABCDEF));
  for (auto _ : state)
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      state.SkipWithError("short write");
  syncer.request_stop();
  syncer.join();
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordWrite);

void BM_Enqueue(benchmark::State& state) {
  fixtures::CapturedLog quiet(sys::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  const bool withJournal = state.range(0) != 0;
  const std::string dir = benchFolder(withJournal ? "journal" : "memory");
  {
    std::optional<trap::Journal> journal;
    if (withJournal) journal.emplace(trap::JournalOptions{dir + "/queue.journal"});
    trap::PendingQueue queue({}, journal ? &*journal : nullptr);
    queue.restore();
    std::uint32_t i = 0;
    for (auto _ : state) {
      queue.enqueueAddr(record(i));
      if (++i % kTakeEvery == 0) {
        state.PauseTiming();
        queue.takeQueue();
        queue.acknowledgeTake();
        state.ResumeTiming();
      }
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Enqueue)->Arg(0)->Arg(1)->ArgName("journal");

}  // namespace

BENCHMARK_MAIN();

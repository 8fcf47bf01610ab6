// How long a listener waits while the update task acknowledges a take, with
// the queue journal on.
//
// For each size N (default 100,000 and 500,000; or the arguments): N
// records are queued and taken, N more arrive while the "cycle" runs, and
// then the take is acknowledged while a listener thread keeps queueing; the
// program prints the longest single enqueueAddr during the acknowledgement,
// the acknowledgement's own time, and the longest enqueue outside it for
// comparison (goal: the longest wait under 1 ms). The journal lives in a
// fresh folder under /tmp (or $IPSNARE_BENCH_DIR).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/log_sink.hpp"
#include "trap/journal.hpp"
#include "trap/queue.hpp"

using namespace ipsnare;
using Clock = std::chrono::steady_clock;

namespace {

trap::QueueAddr record(std::uint32_t i) {
  // 1.0.0.0 and up: public addresses, eight records each, so that both
  // batches fit the caps together.
  return trap::QueueAddr{net::IpAddress::fromV4(0x01000000u + i / 8),
                         std::chrono::system_clock::now(), "0.0.0.0:2222"};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void measure(std::uint32_t n, const std::string& base) {
  const std::string dir =
      base + "/ipsnare-ack-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  std::filesystem::create_directories(dir);
  {
    trap::Journal journal(trap::JournalOptions{dir + "/queue.journal"});
    trap::PendingQueue queue({}, &journal);
    queue.restore();
    for (std::uint32_t i = 0; i < n; ++i) queue.enqueueAddr(record(i));
    queue.takeQueue();
    for (std::uint32_t i = 0; i < n; ++i) queue.enqueueAddr(record(n + i));

    std::atomic<int> phase{0};  // 0 before, 1 during, 2 after the acknowledgement
    Clock::duration worstDuring{}, worstOutside{};
    std::uint64_t during = 0;
    std::thread listener([&] {
      std::uint32_t i = 0;
      while (phase.load() < 2) {
        const int now = phase.load();
        const auto start = Clock::now();
        queue.enqueueAddr(record(2 * n + i++ % 8000));
        const auto took = Clock::now() - start;
        if (now == 1 && phase.load() == 1) {
          worstDuring = std::max(worstDuring, took);
          ++during;
        } else {
          worstOutside = std::max(worstOutside, took);
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    phase = 1;
    const auto start = Clock::now();
    queue.acknowledgeTake();
    const auto ackTook = Clock::now() - start;
    phase = 2;
    listener.join();
    std::printf(
        "%u records taken, %u since the take: acknowledgement %.3f ms; longest listener wait "
        "during it %.3f ms (%llu enqueues), outside it %.3f ms\n",
        n, n, ms(ackTook), ms(worstDuring), static_cast<unsigned long long>(during),
        ms(worstOutside));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  log::ScopedLogSink quiet(sys::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  const char* base = std::getenv("IPSNARE_BENCH_DIR");
  std::vector<std::uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::uint32_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {100000, 500000};
  for (const std::uint32_t n : sizes) measure(n, base ? base : "/tmp");
  return 0;
}

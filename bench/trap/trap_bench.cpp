// Trap throughput and memory under floods, all on loopback.
//
//   BM_BareAcceptCloseLog the reference: a plain single-threaded loop that
//                         accepts (taking the peer's address), closes, and
//                         writes one ready-made line of the trap's length to
//                         a file
//   BM_BareWithRecordWrite  the reference plus one write of a journal record's
//                         line per connection to a second file, opened for
//                         appending and synced once a second: the least a
//                         journal that holds every record in the kernel
//                         before the next accept costs
//   BM_TrapListener       the real accept loop (classify, close, log line to a
//                         file, enqueue); a stand-in for the update task
//                         takes the queue every IPSNARE_TAKE_MS (default
//                         1000; 0: never, the queue then grows all along)
//   BM_TrapWithJournal    the same with the queue journal on (a file in
//                         /tmp; the stand-in acknowledges every take, so
//                         the journal is cut back as after a push)
//   BM_TrapAgainstReference  both at once, one connection to each per
//                         iteration, so that other load weighs on both alike
//   BM_JournalAgainstReference  the same for the trap with the journal on
//   BM_RecordWriteAgainstReference  the same for the bare loop with a
//                         record's write
//   At the end the program prints the median ratios of the side-by-side
//   rounds, then the medians of the rounds in turns: server CPU per
//   connection and connections per second, and their ratios (goals: the
//   trap's CPU within 1.1x of the reference's, with the journal on too;
//   with the journal, at least 0.95 of the reference's connections per
//   second). On a shared machine, run it
//   on one CPU (taskset -c N) for steady figures; IPSNARE_ROUNDS sets the
//   number of rounds.
//   BM_FloodPeakMemory    a child process runs the listener while 1,000,000
//                         connections from many 100.64/10 addresses arrive and
//                         nothing takes the queue; reports the child's VmHWM
//                         (goal <= 200 MB). IPSNARE_FLOOD changes the count.
//
// Clients bind distinct source addresses in 100.64/10 (made local on lo;
// loopback peers are ignored, not queued), wait for the server's close, and
// reset on close so that no TIME_WAIT piles up. Run it in a namespace of its
// own: tests/netns-exec build/bench/trap/trap_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/knock.hpp"
#include "fixtures/memory_file.hpp"
#include "fixtures/proc_status.hpp"
#include "log/log.hpp"
#include "sys/unique_fd.hpp"
#include "trap/journal.hpp"
#include "trap/listener.hpp"
#include "trap/queue.hpp"

using namespace ipsnare;
using fixtures::vmHwmKb;

namespace {

std::atomic<std::uint32_t> nextSource{0};
std::atomic<std::uint32_t> sourceCount{1u << 20};

// One connection from a fresh 100.64/10 address; waits for the close.
bool trapOnce(int port) {
  const std::uint32_t n = nextSource.fetch_add(1) % sourceCount.load();
  return fixtures::knock(fixtures::kManyPeersBase + n + 1, static_cast<std::uint16_t>(port), 0) ==
         fixtures::Knock::Closed;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// CPU clocks of the two server threads: CPU time per connection on the
// server side is the steadier figure when other work shares the machine.
clockid_t bareClock, bareRecordClock, trapClock, journalClock;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A file in /tmp, already unlinked, for a server's log lines.
int benchLogFile() {
  char path[] = "/tmp/ipsnare-bench-log-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  unlink(path);
  return fd;
}

// A plain accept-close-log loop on a thread named `name`; answers its port.
// With `recordFd`, each connection also writes a journal record's line
// there: one write to a second file, as a journal that keeps every record in
// the kernel before the next accept must do at the least.
int startBareServer(const char* name, clockid_t& clock, int recordFd = -1) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0)
    std::abort();
  // The line the trap writes for a queued peer, as long as it is here.
  const std::string line =
      "time=\"2024-05-17T09:43:12+02:00\" level=info msg=\"Got request from "
      "127.16.0.1:51514, blacklisting\" ip=127.16.0.1 remote=\"127.16.0.1:51514\" "
      "server=\"127.0.0.1:0\"\n";
  // And the journal's line for it.
  const std::string record = "1715931792123456789 127.16.0.1 127.0.0.1:0\n";
  std::thread server([fd, line, record, recordFd, logFd = benchLogFile()] {
    for (;;) {
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      close(c);
      if (write(logFd, line.data(), line.size()) < 0) std::abort();
      if (recordFd >= 0 && write(recordFd, record.data(), record.size()) < 0) std::abort();
    }
  });
  pthread_setname_np(server.native_handle(), name);
  pthread_getcpuclockid(server.native_handle(), &clock);
  server.detach();
  return boundPort(fd);
}

int bareServerPort() {
  static int port = startBareServer("bare-server", bareClock);
  return port;
}

// The bare loop with a record's write per connection, to a file in /tmp
// opened for appending and synced once a second, as the journal's segment.
int bareRecordServerPort() {
  static int port = [] {
    char path[] = "/tmp/ipsnare-bench-records-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    unlink(path);
    if (fcntl(fd, F_SETFL, O_APPEND) != 0) std::abort();
    std::thread([fd] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        fdatasync(fd);
      }
    }).detach();
    return startBareServer("bare-record", bareRecordClock, fd);
  }();
  return port;
}

// Starts a trap listener serving `queue` on a thread named `name` and a
// stand-in for the update task; answers its port. The log goes to a real
// file, as on a host that redirects stderr. Everything lives as long as the
// process: the server thread is never stopped.
int startTrapServer(trap::PendingQueue& queue, const char* name, clockid_t& clock) {
  static fixtures::CapturedLog* const sink = [] {
    auto* s = new fixtures::CapturedLog(sys::UniqueFd(benchLogFile()));
    log::setLogLevel(log::LogLevel::Trace);
    return s;
  }();
  (void)sink;
  auto fd = trap::openListener("127.0.0.1:0");
  if (!fd) std::abort();
  int p = boundPort(fd->get());
  auto* listener = new trap::Listener{"127.0.0.1:0", std::move(fd).value()};
  std::thread server([listener, &queue] { trap::serveListener(*listener, queue); });
  pthread_setname_np(server.native_handle(), name);
  pthread_getcpuclockid(server.native_handle(), &clock);
  server.detach();
  // The update task takes the whole queue once a minute; here more often,
  // so that the rounds see a queue that grows and is taken as in service.
  // Every take counts as pushed.
  const char* env = std::getenv("IPSNARE_TAKE_MS");
  const int takeMs = env ? std::atoi(env) : 1000;
  if (takeMs > 0)
    std::thread([takeMs, &queue] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(takeMs));
        queue.takeQueue();
        queue.acknowledgeTake();
      }
    }).detach();
  return p;
}

int trapServerPort() {
  static int port = [] {
    static trap::PendingQueue queue;
    return startTrapServer(queue, "trap-server", trapClock);
  }();
  return port;
}

int journalServerPort() {
  static int port = [] {
    static char dir[] = "/tmp/ipsnare-bench-journal-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    static trap::Journal journal(trap::JournalOptions{std::string(dir) + "/queue.journal"});
    static trap::PendingQueue queue({}, &journal);
    queue.restore();
    return startTrapServer(queue, "journal-server", journalClock);
  }();
  return port;
}

void runClients(benchmark::State& state, int port, clockid_t serverClock) {
  std::int64_t failed = 0;
  double cpuBefore = state.thread_index() == 0 ? cpuSeconds(serverClock) : 0;
  for (auto _ : state)
    if (!trapOnce(port)) ++failed;
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    // All client threads run the same count; thread 0 sees the server's
    // whole share up to its own end.
    double cpu = cpuSeconds(serverClock) - cpuBefore;
    state.counters["server_us_per_conn"] =
        benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations() * state.threads()));
  }
}

void BM_BareAcceptCloseLog(benchmark::State& state) {
  runClients(state, bareServerPort(), bareClock);
}
void BM_BareWithRecordWrite(benchmark::State& state) {
  runClients(state, bareRecordServerPort(), bareRecordClock);
}
void BM_TrapListener(benchmark::State& state) { runClients(state, trapServerPort(), trapClock); }
void BM_TrapWithJournal(benchmark::State& state) {
  runClients(state, journalServerPort(), journalClock);
}

// Each iteration connects to the reference and then to the trap, so both
// servers run side by side and whatever else loads the machine weighs on
// both alike: the ratio of their CPU times is the steady figure.
void runAgainstReference(benchmark::State& state, int trap, clockid_t serverClock) {
  const int bare = bareServerPort();
  std::int64_t failed = 0;
  const bool first = state.thread_index() == 0;
  const double bareBefore = first ? cpuSeconds(bareClock) : 0;
  const double trapBefore = first ? cpuSeconds(serverClock) : 0;
  for (auto _ : state) {
    if (!trapOnce(bare)) ++failed;
    if (!trapOnce(trap)) ++failed;
  }
  state.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
  if (first) {
    const double connections = static_cast<double>(state.iterations() * state.threads());
    const double bareUs = (cpuSeconds(bareClock) - bareBefore) * 1e6 / connections;
    const double trapUs = (cpuSeconds(serverClock) - trapBefore) * 1e6 / connections;
    state.counters["reference_us_per_conn"] = bareUs;
    state.counters["trap_us_per_conn"] = trapUs;
    state.counters["cpu_ratio"] = trapUs / bareUs;
  }
}

// The port first: starting the server sets its clock.
void BM_TrapAgainstReference(benchmark::State& state) {
  const int port = trapServerPort();
  runAgainstReference(state, port, trapClock);
}
void BM_JournalAgainstReference(benchmark::State& state) {
  const int port = journalServerPort();
  runAgainstReference(state, port, journalClock);
}
void BM_RecordWriteAgainstReference(benchmark::State& state) {
  const int port = bareRecordServerPort();
  runAgainstReference(state, port, bareRecordClock);
}

// The two loops run in turns, several times, so that other load on the
// machine hits both alike; compare the medians. IPSNARE_ROUNDS sets the
// number of turns (default 9).
[[maybe_unused]] const bool registered = [] {
  const char* env = std::getenv("IPSNARE_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 9;
  for (int round = 0; round < rounds; ++round) {
    benchmark::RegisterBenchmark("BM_TrapAgainstReference", BM_TrapAgainstReference)
        ->Threads(2)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_JournalAgainstReference", BM_JournalAgainstReference)
        ->Threads(2)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_RecordWriteAgainstReference", BM_RecordWriteAgainstReference)
        ->Threads(2)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_BareAcceptCloseLog", BM_BareAcceptCloseLog)
        ->Threads(2)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_BareWithRecordWrite", BM_BareWithRecordWrite)
        ->Threads(2)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_TrapListener", BM_TrapListener)
        ->Threads(2)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_TrapWithJournal", BM_TrapWithJournal)
        ->Threads(2)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  return true;
}();

void BM_FloodPeakMemory(benchmark::State& state) {
  const char* env = std::getenv("IPSNARE_FLOOD");
  const long total = env ? std::atol(env) : 1000000;
  for (auto _ : state) {
    int portPipe[2];
    if (pipe(portPipe) != 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
      // A fresh process: only the listener, its log and its queue.
      fixtures::CapturedLog quiet(sys::UniqueFd(open("/dev/null", O_WRONLY)));
      log::setLogLevel(log::LogLevel::Trace);
      // A queue of its own, empty, so the caps bind for this flood alone.
      trap::PendingQueue queue;
      auto fd = trap::openListener("127.0.0.1:0");
      if (!fd) _exit(3);
      int p = boundPort(fd->get());
      if (write(portPipe[1], &p, sizeof p) != sizeof p) _exit(3);
      trap::serveListener(trap::Listener{"127.0.0.1:0", std::move(fd).value()}, queue);
      _exit(0);
    }
    int port = 0;
    if (read(portPipe[0], &port, sizeof port) != sizeof port) std::abort();
    close(portPipe[0]);
    close(portPipe[1]);
    long before = vmHwmKb(child);

    nextSource = 0;
    sourceCount = static_cast<std::uint32_t>(state.range(0));
    std::atomic<long> done{0}, failed{0};
    {
      std::vector<std::jthread> clients;
      for (int t = 0; t < 3; ++t)
        clients.emplace_back([&] {
          while (done.fetch_add(1) < total)
            if (!trapOnce(port)) failed.fetch_add(1);
        });
    }
    long hwm = vmHwmKb(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    state.counters["connections"] = static_cast<double>(total);
    state.counters["failed"] = static_cast<double>(failed.load());
    state.counters["sources"] = static_cast<double>(state.range(0));
    state.counters["VmHWM_MB_before"] = static_cast<double>(before) / 1024.0;
    state.counters["VmHWM_MB"] = static_cast<double>(hwm) / 1024.0;
  }
}

// Argument: distinct source addresses. 1M: every connection from a new
// address (the distinct-address cap binds). 131072: each address comes
// about eight times, which fills both caps: the largest queue there can be.
BENCHMARK(BM_FloodPeakMemory)
    ->Arg(1 << 20)
    ->Arg(131072)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Collects the figures of the two loops as they are reported.
class Comparison : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      if (run.run_name.function_name == "BM_TrapAgainstReference") {
        paired_.push_back(run.counters.at("cpu_ratio").value);
        continue;
      }
      if (run.run_name.function_name == "BM_JournalAgainstReference") {
        pairedJournal_.push_back(run.counters.at("cpu_ratio").value);
        continue;
      }
      if (run.run_name.function_name == "BM_RecordWriteAgainstReference") {
        pairedRecord_.push_back(run.counters.at("cpu_ratio").value);
        continue;
      }
      const std::string& name = run.run_name.function_name;
      Figures* figures = name == "BM_BareAcceptCloseLog"    ? &bare_
                         : name == "BM_BareWithRecordWrite" ? &bareRecord_
                         : name == "BM_TrapListener"        ? &trap_
                         : name == "BM_TrapWithJournal"     ? &journal_
                                                            : nullptr;
      if (figures == nullptr) continue;
      figures->cpu.push_back(run.counters.at("server_us_per_conn").value);
      figures->rate.push_back(run.counters.at("items_per_second").value);
    }
  }

  void printSummary() const {
    if (!paired_.empty())
      std::printf(
          "\nmedian of %zu rounds side by side\n  server CPU per connection, trap / reference: "
          "%.3f\n",
          paired_.size(), median(paired_));
    if (!pairedJournal_.empty())
      std::printf("  server CPU per connection, trap with the journal / reference: %.3f\n",
                  median(pairedJournal_));
    if (!pairedRecord_.empty())
      std::printf(
          "  server CPU per connection, bare loop with a record's write / reference: %.3f\n",
          median(pairedRecord_));
    if (bare_.cpu.empty() || trap_.cpu.empty()) return;
    const double bareCpu = median(bare_.cpu), trapCpu = median(trap_.cpu);
    const double bareRate = median(bare_.rate), trapRate = median(trap_.rate);
    std::printf(
        "medians of %zu rounds each, in turns\n"
        "  server CPU per connection: reference %.2f us, trap %.2f us, ratio %.3f\n"
        "  connections per second:    reference %.0f, trap %.0f, ratio %.3f\n",
        trap_.cpu.size(), bareCpu, trapCpu, trapCpu / bareCpu, bareRate, trapRate,
        trapRate / bareRate);
    if (journal_.cpu.empty()) return;
    const double journalCpu = median(journal_.cpu), journalRate = median(journal_.rate);
    std::printf(
        "  with the journal on:       CPU %.2f us (ratio %.3f), %.0f connections per second "
        "(ratio to the reference %.3f)\n",
        journalCpu, journalCpu / bareCpu, journalRate, journalRate / bareRate);
    if (bareRecord_.cpu.empty()) return;
    const double recordCpu = median(bareRecord_.cpu);
    std::printf(
        "  the bare loop with a record's write: CPU %.2f us (ratio %.3f); the journal against "
        "it: %.3f\n",
        recordCpu, recordCpu / bareCpu, journalCpu / recordCpu);
  }

 private:
  struct Figures {
    std::vector<double> cpu, rate;
  };
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  Figures bare_, bareRecord_, trap_, journal_;
  std::vector<double> paired_, pairedJournal_, pairedRecord_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!fixtures::makeManyPeersLocal()) {
    std::fprintf(stderr, "trap_bench: run it in a namespace of its own: tests/netns-exec %s\n",
                 argv[0]);
    return 1;
  }
  Comparison comparison;
  benchmark::RunSpecifiedBenchmarks(&comparison);
  comparison.printSummary();
  benchmark::Shutdown();
  return 0;
}

// The trap's connection rate with and without metrics, in one run, on
// loopback. Rounds in turns: a listener without counters and nobody
// scraping, then a listener with counters while a thread scrapes GET
// /metrics 100 times a second (about 1,500 times Prometheus's usual rate).
// A middle round counts without scraping. Prints the cost of one scrape, the
// median connections per second of each kind of round and the ratios, and
// the scrapes served. Run it in a namespace of its own:
//   tests/netns-exec build/bench/metrics/metrics_bench [ROUNDS] [CONNECTIONS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/metrics_wiring.hpp"
#include "fixtures/knock.hpp"
#include "fixtures/memory_file.hpp"
#include "log/log.hpp"
#include "metrics/endpoint.hpp"
#include "sys/unique_fd.hpp"
#include "trap/listener.hpp"
#include "trap/queue.hpp"

using namespace ipsnare;
using Clock = std::chrono::steady_clock;

namespace {

std::uint32_t nextSource = 0;

// One connection from a fresh 100.64/10 address; waits for the close.
bool trapOnce(int port) {
  const std::uint32_t source = fixtures::kManyPeersBase + (nextSource++ % (1u << 20)) + 1;
  return fixtures::knock(source, static_cast<std::uint16_t>(port), 0) == fixtures::Knock::Closed;
}

// A GET /metrics on loopback; answers whether a 200 came back.
bool scrapeOnce(int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return false;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
  std::string answer;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

struct Trap {
  trap::PendingQueue queue;
  trap::Listener listener;
  int port = 0;
};

void startTrap(Trap& trap, const std::string& address, metrics::Counters* counters) {
  trap.listener = trap::listen(address, counters);
  trap.port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  std::thread([&trap] { trap::serveListener(trap.listener, trap.queue); }).detach();
  // The update task's stand-in takes the queue once a second.
  std::thread([&trap] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      trap.queue.takeQueue();
      trap.queue.acknowledgeTake();
    }
  }).detach();
}

double rate(int port, int connections) {
  const auto start = Clock::now();
  int failed = 0;
  for (int i = 0; i < connections; ++i) failed += !trapOnce(port);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stdout, "%d connections failed\n", failed);
  return connections / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 20000;
  if (!fixtures::makeManyPeersLocal()) {
    std::fprintf(stderr, "metrics_bench: run it in a namespace of its own: tests/netns-exec %s\n",
                 argv[0]);
    return 1;
  }

  char logPath[] = "/tmp/ipsnare-metrics-bench-XXXXXX";
  const int logFd = ::mkstemp(logPath);
  ::unlink(logPath);
  fixtures::CapturedLog sink{sys::UniqueFd(logFd)};
  log::setLogLevel(log::LogLevel::Trace);

  static Trap plain, counted;
  static metrics::Counters counters;
  startTrap(plain, "127.0.0.1:2390", nullptr);
  startTrap(counted, "127.0.0.1:2391", &counters);
  auto endpoint = metrics::Endpoint::start(
      "127.0.0.1:9464", [] { return app::metricsText(counters, counted.queue); });
  if (!endpoint) {
    std::fprintf(stdout, "%s\n", endpoint.error().c_str());
    return 1;
  }

  std::atomic<bool> scraping{false};
  std::atomic<long> scrapes{0}, failedScrapes{0};
  std::thread([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!scraping.load()) continue;
      (scrapeOnce(9464) ? scrapes : failedScrapes).fetch_add(1);
    }
  }).detach();

  // What one scrape costs by itself, in process CPU.
  {
    const std::clock_t cpuBefore = std::clock();
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) scrapeOnce(9464);
    std::printf("one scrape alone: %.0f us wall, %.0f us process CPU (client included)\n",
                std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 200,
                1e6 * static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC / 200);
  }

  std::vector<double> without, counting, with;
  for (int round = 0; round < rounds; ++round) {
    without.push_back(rate(plain.port, connections));
    counting.push_back(rate(counted.port, connections));
    scraping = true;
    with.push_back(rate(counted.port, connections));
    scraping = false;
    std::printf("round %d: %.0f/s without metrics, %.0f/s counting, %.0f/s counting and scraped\n",
                round + 1, without.back(), counting.back(), with.back());
  }
  const double a = median(without), b = median(counting), c = median(with);
  std::printf(
      "median connections per second: %.0f without metrics, %.0f counting (ratio %.3f), "
      "%.0f counting and scraped (ratio %.3f); %ld scrapes served, %ld failed\n",
      a, b, b / a, c, c / a, scrapes.load(), failedScrapes.load());
  return 0;
}

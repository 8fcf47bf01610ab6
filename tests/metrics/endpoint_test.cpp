// The endpoint over loopback TCP: what it answers in-process, and the
// application serving it (or not) according to METRICS_LISTEN.
#include "metrics/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/app_under_test.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "metrics/metrics_client.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using metrics_test::promtoolProblems;
using metrics_test::request;
using metrics_test::sampleValue;
using metrics_test::scrapeUntil;

TEST(Endpoint, AnswersGetMetricsOnlyAndEachScrapeIsFresh) {
  if (!inTestNamespace()) GTEST_SKIP() << "needs its own network namespace";
  std::atomic<int> scrapes{0};
  auto endpoint = metrics::Endpoint::start(
      "127.0.0.1:9464", [&scrapes] { return "scrape " + std::to_string(++scrapes) + "\n"; });
  ASSERT_TRUE(endpoint) << endpoint.error();

  const auto first = request(9464, "GET", "/metrics");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "scrape 1\n");
  EXPECT_NE(first.headers.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos)
      << first.headers;
  EXPECT_EQ(request(9464, "GET", "/metrics?name[]=x").body, "scrape 2\n");

  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/", 404},
                                         {"GET", "/metrics/", 404},
                                         {"GET", "/metricsx", 404},
                                         {"POST", "/metrics", 405},
                                         {"PUT", "/metrics", 405},
                                         {"DELETE", "/metrics", 405}}) {
    const auto answer = request(9464, c.method, c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_NE(answer.headers.find("Allow: GET"), std::string::npos);
    }
  }
  // Only the two GET /metrics ran the scrape.
  EXPECT_EQ(scrapes, 2);
}

// An idle TCP connection from `from` (an address on lo) to loopback:`port`.
sys::UniqueFd idleConnection(const std::string& from, int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  return fd;
}

// Whether the endpoint has closed the connection (end of file or reset).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// One address opens more idle connections than the endpoint takes in all.
// With idle connections kept for a minute, a scrape from elsewhere is still
// answered at once: the endpoint keeps only the address's share open (a
// scrape that had to wait for those to time out would not be answered
// within the client's 20 s). With the endpoint's own limits, idle
// connections do not stay.
TEST(Endpoint, IdleConnectionsOfOneAddressLeaveRoomForAScrape) {
  if (!inTestNamespace()) GTEST_SKIP() << "needs its own network namespace";
  ASSERT_EQ(runShell("ip addr replace 203.0.113.9/32 dev lo"), 0);
  const metrics::EndpointLimits builtIn;
  struct Case {
    int port;
    metrics::EndpointLimits limits;
  };
  for (const Case& c :
       {Case{9467, {builtIn.connections, builtIn.perAddress, 60}}, Case{9468, builtIn}}) {
    SCOPED_TRACE(c.limits.idleSeconds);
    auto endpoint = metrics::Endpoint::start(
        "127.0.0.1:" + std::to_string(c.port), [] { return std::string("up 1\n"); }, c.limits);
    ASSERT_TRUE(endpoint) << endpoint.error();
    std::vector<sys::UniqueFd> idle;
    for (unsigned i = 0; i < c.limits.connections + 8; ++i)
      idle.push_back(idleConnection("203.0.113.9", c.port));

    const auto answer = request(c.port, "GET", "/metrics");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "up 1\n");
    std::size_t closed = 0;
    for (const auto& fd : idle) closed += closedByPeer(fd.get());
    if (c.limits.idleSeconds == 60) {
      EXPECT_EQ(closed, idle.size() - c.limits.perAddress);
      continue;
    }
    // Idle past the time-out, the kept ones go too (the bound is loose).
    for (const auto end =
             std::chrono::steady_clock::now() + 20 * std::chrono::seconds(c.limits.idleSeconds);
         closed < idle.size() && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      closed = 0;
      for (const auto& fd : idle) closed += closedByPeer(fd.get());
    }
    EXPECT_EQ(closed, idle.size()) << "idle connections are not held";
  }
}

// A daemon that cannot start (no descriptor left for its own use) leaves no
// listening socket behind: a client is refused at once instead of waiting
// in a backlog that nobody accepts from. In a child: the low descriptor
// limit must not reach the other tests.
TEST(Endpoint, ADaemonThatFailsToStartLeavesNoListeningSocket) {
  if (!inTestNamespace()) GTEST_SKIP() << "needs its own network namespace";
  auto startWithTwoDescriptorsLeft = [] {
    const rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(3);
    std::vector<int> fillers;
    for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(f);
    if (fillers.size() < 2) std::_Exit(4);
    // Room for the endpoint's socket and the copy it keeps, none for the daemon.
    for (int i = 0; i < 2; ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    auto endpoint = metrics::Endpoint::start("127.0.0.1:9469", [] { return std::string(); });
    if (endpoint) std::_Exit(5);
    if (endpoint.error() != "listen tcp 127.0.0.1:9469: the HTTP server did not start")
      std::_Exit(6);
    for (int f : fillers) ::close(f);
    sys::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9469);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::_Exit(rc != 0 && errno == ECONNREFUSED ? 0 : 7);
  };
  EXPECT_EXIT(startWithTwoDescriptorsLeft(), ::testing::ExitedWithCode(0), "");
}

// The ports this process listens on over TCP, from /proc.
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fdDir, error)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode))
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The application under test with a remote to clone, in a namespace with
// peers on lo.
class MetricsApp : public ::testing::Test {
 protected:
  static constexpr int kTrapPort = 2361;

  void SetUp() override {
    if (!inTestNamespace()) GTEST_SKIP() << "needs its own network namespace";
    ASSERT_EQ(preparePeersAndResolver(tmp_.path(), {"203.0.113.1/24", "10.9.8.1/24"}), "");
    createBareRepository(tmp_.path(), "remote", "main", {{"list.txt", "192.0.2.1"}});
    std::filesystem::create_directories(tmp_ / "work");
  }
  void TearDown() override { releaseResolver(); }

  // Starts it with METRICS_LISTEN as given (nothing: unset).
  void start(const std::optional<std::string>& metricsListen) {
    auto env = underTestEnv(tmp_ / "remote.git", "", "", "list.txt", kTrapPort);
    if (metricsListen) env["METRICS_LISTEN"] = *metricsListen;
    app_ =
        std::make_unique<TestProcess>(underTestArgv(200), env, tmp_ / "work", tmp_ / "out", err());
  }

  // The ports it listens on once the trap listens.
  std::set<int> portsOnceTrapping() {
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      const auto ports = listeningPorts(app_->pid());
      if (ports.count(kTrapPort)) return ports;
    }
    return {};
  }

  // Connects from `address` (on lo) to the trap and waits for `logLine`
  // to appear once more.
  void knock(const std::string& address, const std::string& logLine) {
    const std::size_t before = countText(err(), logLine);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kTrapPort);
    ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &to.sin_addr), 1);
    sockaddr_in from = to;
    from.sin_port = 0;
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         countText(err(), logLine) <= before; std::this_thread::sleep_for(20ms))
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "no \"" << logLine << "\"\n"
                                                       << readFile(err());
  }

  std::string err() const { return tmp_ / "err"; }

  TempDir tmp_;
  std::unique_ptr<TestProcess> app_;
};

TEST_F(MetricsApp, ScrapeShowsWhatTheTrapAndTheCycleDid) {
  start("127.0.0.1:9464");
  ASSERT_EQ(portsOnceTrapping(), (std::set<int>{kTrapPort, 9464})) << readFile(err());
  EXPECT_TRUE(waitForText(err(), "Serving metrics on addr 127.0.0.1:9464", 30s));

  knock("10.9.8.7", "Got request from private IP 10.9.8.7:");
  knock("203.0.113.5", "Got request from 203.0.113.5:");
  ASSERT_TRUE(waitForText(err(), "Update complete", 60s)) << readFile(err());

  const auto answer = scrapeUntil(9464, "ipsnare_cycle_duration_seconds_count", 1);
  ASSERT_EQ(answer.status, 200);
  const std::string& text = answer.body;
  EXPECT_EQ(promtoolProblems(text), "") << text;
  struct Case {
    const char* series;
    double value;
  };
  for (const Case& c : std::vector<Case>{
           {R"(ipsnare_connections_total{listen=":2361",outcome="queued"})", 1},
           {R"(ipsnare_connections_total{listen=":2361",outcome="private"})", 1},
           {R"(ipsnare_connections_total{listen=":2361",outcome="not_address"})", 0},
           {R"(ipsnare_cycles_total{outcome="added"})", 1},
           {R"(ipsnare_cycles_total{outcome="nothing_to_add"})", 0},
           {"ipsnare_addresses_added_total", 1},
           {"ipsnare_list_entries", 2},
           {"ipsnare_queue_records", 0},
           {"ipsnare_cycle_duration_seconds_count", 1},
       })
    EXPECT_EQ(sampleValue(text, c.series), c.value) << c.series << "\n" << text;
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(sampleValue(text, "ipsnare_last_push_timestamp_seconds"), now, 120) << text;
  EXPECT_NEAR(sampleValue(text, "ipsnare_last_cycle_timestamp_seconds"), now, 120) << text;
  EXPECT_GT(sampleValue(text, "process_open_fds"), 3) << text;
}

TEST_F(MetricsApp, NoSocketUnlessMetricsListenIsSet) {
  struct Case {
    std::optional<std::string> metricsListen;
    std::set<int> ports;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {kTrapPort}}, {"", {kTrapPort}}, {"127.0.0.1:9465", {kTrapPort, 9465}}}) {
    start(c.metricsListen);
    EXPECT_EQ(portsOnceTrapping(), c.ports) << c.metricsListen.value_or("(unset)");
    app_.reset();
  }
}

TEST_F(MetricsApp, AnAddressThatCannotListenIsAWarningAndTheTrapRuns) {
  // Held by the test: the endpoint finds its address in use.
  sys::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9466);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);

  struct Case {
    const char* metricsListen;
    const char* warning;
  };
  // A malformed METRICS_LISTEN is a mistake in the settings, found before
  // anything listens (the start-up table in tests/app has it); what is left
  // here is an address that is well-formed but cannot be listened on.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9466",
            "Metrics endpoint not started: listen tcp 127.0.0.1:9466: bind: address already in "
            "use"},
       }) {
    start(std::string(c.metricsListen));
    EXPECT_TRUE(waitForText(err(), c.warning, 30s)) << readFile(err());
    // The warning comes before the listeners listen.
    EXPECT_EQ(portsOnceTrapping(), (std::set<int>{kTrapPort})) << readFile(err());
    knock("203.0.113.6", "Got request from 203.0.113.6:");
    EXPECT_EQ(countText(err(), "Serving metrics"), 0u);
    app_.reset();
  }
}

}  // namespace
}  // namespace ipsnare

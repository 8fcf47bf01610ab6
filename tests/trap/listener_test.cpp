// The listener against real peers on addresses added to the namespace's lo:
// classification, exact log lines, the queue records, the close order, and
// the fatal paths.
#include "trap/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "sys/unique_fd.hpp"
#include "trap/queue.hpp"

using namespace ipsnare;
using namespace std::chrono_literals;

namespace {

// The accept loops started below outlive their tests, so they share one
// queue for the life of the test program.
trap::PendingQueue& sharedQueue() {
  static trap::PendingQueue queue;
  return queue;
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* netns = std::getenv("IPSNARE_NETNS");
    if (!netns || std::string(netns) != "1") GTEST_SKIP() << "needs its own network namespace";
    logFd_ = memfd_create("log", 0);
    ASSERT_GE(logFd_, 0);
    log::testing::setLogFd(logFd_);
    log::setLogLevel(log::LogLevel::Trace);
  }
  void TearDown() override {
    if (logFd_ >= 0) log::testing::setLogFd(-1);
  }

  static void addAddress(const std::string& ip) {
    std::string cmd = ip.find(':') != std::string::npos
                          ? "ip -6 addr add " + ip + "/128 dev lo nodad"
                          : "ip addr add " + ip + "/32 dev lo";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Starts the accept loop for `address` in a thread that lives until the
  // test process ends.
  static void serve(const std::string& address) {
    auto fd = trap::openListener(address);
    ASSERT_TRUE(fd.ok()) << fd.error();
    std::thread([fd = fd->release(), address] {
      trap::serveListener(fd, address, sharedQueue());
    }).detach();
  }

  std::string log() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = pread(logFd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
    return out;
  }

  // Waits until the log holds `count` lines.
  std::string waitForLines(size_t count) const {
    for (auto end = std::chrono::steady_clock::now() + 10s;;) {
      std::string out = log();
      if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= count ||
          std::chrono::steady_clock::now() > end)
        return out;
      std::this_thread::sleep_for(1ms);
    }
  }

  int logFd_ = -1;
};

struct Peer {
  sys::UniqueFd fd;
  std::string text;  // the remote text the listener should print
};

// Connects from `source` to `target`:`port` and returns the socket.
Peer connectFrom(const std::string& source, const std::string& target, int port) {
  bool v6 = source.find(':') != std::string::npos;
  sys::UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage src{}, dst{};
  socklen_t len;
  if (v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&src);
    auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
    s->sin6_family = d->sin6_family = AF_INET6;
    inet_pton(AF_INET6, source.c_str(), &s->sin6_addr);
    inet_pton(AF_INET6, target.c_str(), &d->sin6_addr);
    d->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&src);
    auto* d = reinterpret_cast<sockaddr_in*>(&dst);
    s->sin_family = d->sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s->sin_addr);
    inet_pton(AF_INET, target.c_str(), &d->sin_addr);
    d->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&src), len), 0) << source;
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), len), 0) << source;
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLen);
  int localPort = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  std::string text = v6 ? "[" + source + "]:" : source + ":";
  return Peer{std::move(fd), text + std::to_string(localPort)};
}

// Takes the queue until it has given `count` records (or 10 s passed): the
// listener appends a record only after writing its log line.
std::vector<trap::QueueAddr> takeRecords(size_t count) {
  std::vector<trap::QueueAddr> taken;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       taken.size() < count && std::chrono::steady_clock::now() < end;) {
    for (auto& r : sharedQueue().takeQueue()) taken.push_back(std::move(r));
    if (taken.size() < count) std::this_thread::sleep_for(1ms);
  }
  return taken;
}

}  // namespace

TEST_F(Listener, ClassifiesPeersOnDualStackAndIpv4Sockets) {
  struct Case {
    const char* source;
    const char* target;  // where the peer connects
    int port;
    enum { Private, NonIp, Queued } outcome;
  } cases[] = {
      {"10.0.0.1", "127.0.0.1", 2222, Case::Private},
      {"172.16.0.1", "127.0.0.1", 2222, Case::Private},
      {"172.31.255.254", "127.0.0.1", 2223, Case::Private},
      {"192.168.1.1", "127.0.0.1", 2222, Case::Private},
      {"fd00::1", "::1", 2222, Case::Private},
      {"127.0.0.1", "127.0.0.1", 2222, Case::Queued},
      {"100.64.0.1", "127.0.0.1", 2222, Case::Queued},
      {"172.32.0.1", "127.0.0.1", 2222, Case::Queued},
      {"172.15.255.255", "127.0.0.1", 2223, Case::Queued},
      {"169.254.0.1", "127.0.0.1", 2223, Case::Queued},
      {"198.51.100.7", "127.0.0.1", 2223, Case::Queued},
      {"2001:db8::1", "::1", 2222, Case::NonIp},
      {"::1", "::1", 2222, Case::NonIp},
      {"fd12:3456::1", "::1", 2222, Case::NonIp},
      {"fc00::1", "::1", 2222, Case::NonIp},
  };
  for (const auto& c : cases)
    if (std::string(c.source) != "127.0.0.1" && std::string(c.source) != "::1")
      addAddress(c.source);
  serve(":2222");           // dual-stack: IPv4 peers arrive IPv4-mapped
  serve("127.0.0.1:2223");  // plain IPv4 socket

  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string server = c.port == 2222 ? ":2222" : "127.0.0.1:2223";
    auto before = std::chrono::system_clock::now();
    Peer peer = connectFrom(c.source, c.target, c.port);
    std::string out = waitForLines(++lines);
    std::string line = out.substr(out.rfind('\n', out.size() - 2) + 1);
    if (lines == 1) line = out;
    auto taken = c.outcome == Case::Queued ? takeRecords(1) : sharedQueue().takeQueue();
    switch (c.outcome) {
      case Case::Private:
        EXPECT_NE(line.find(" level=warning msg=\"Got request from private IP " + peer.text +
                            ", ignoring request\"\n"),
                  std::string::npos)
            << line;
        EXPECT_TRUE(taken.empty());
        break;
      case Case::NonIp:
        EXPECT_NE(line.find(" level=warning msg=\"Got request from non-IP " + peer.text +
                            ", ignoring request\"\n"),
                  std::string::npos)
            << line;
        EXPECT_TRUE(taken.empty());
        break;
      case Case::Queued:
        EXPECT_NE(line.find(" level=info msg=\"Got request from " + peer.text +
                            ", blacklisting\" ip=" + c.source + " remote=\"" + peer.text +
                            "\" server=\"" + server + "\"\n"),
                  std::string::npos)
            << line;
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].IP.toString(), c.source);
        EXPECT_TRUE(taken[0].IP.isV4());
        EXPECT_EQ(taken[0].Server, server);
        EXPECT_GE(taken[0].Time, before);
        EXPECT_LE(taken[0].Time, std::chrono::system_clock::now());
        break;
    }
    // The peer sees an orderly close and not a single byte.
    char buf[16];
    EXPECT_EQ(recv(peer.fd.get(), buf, sizeof buf, 0), 0);
  }
}

TEST_F(Listener, IgnoredPeerIsWarnedBeforeTheClose) {
  addAddress("192.168.7.7");
  serve("127.0.0.1:2222");
  for (int i = 0; i < 20; ++i) {
    Peer peer = connectFrom("192.168.7.7", "127.0.0.1", 2222);
    char c;
    ASSERT_EQ(recv(peer.fd.get(), &c, 1, 0), 0);
    // By the time the peer sees the close, its warning is in the log.
    std::string out = log();
    EXPECT_NE(out.find(peer.text), std::string::npos) << out;
  }
}

// A pipe that nobody reads holds the listener inside its log write: what a
// peer sees at that moment tells whether the close came before or after
// the line.
TEST_F(Listener, QueuedPeerIsClosedBeforeItsLineAndIgnoredPeerAfterItsWarning) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  sys::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  auto fillPipe = [&] {
    fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(writeEnd.get(), chunk.data(), chunk.size()) > 0) {
    }
    fcntl(writeEnd.get(), F_SETFL, 0);
  };
  auto drainPipe = [&] {
    fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    char buf[65536];
    while (read(readEnd.get(), buf, sizeof buf) > 0) {
    }
  };
  auto seesEofWithin = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, ms) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  addAddress("192.168.7.8");
  sharedQueue().takeQueue();
  serve("127.0.0.1:2250");
  log::testing::setLogFd(writeEnd.get());

  fillPipe();
  Peer queued = connectFrom("127.0.0.1", "127.0.0.1", 2250);
  EXPECT_TRUE(seesEofWithin(queued.fd.get(), 5000)) << "a queued peer is closed first";
  EXPECT_TRUE(sharedQueue().takeQueue().empty()) << "the record follows the line";
  drainPipe();
  EXPECT_EQ(takeRecords(1).size(), 1u);

  fillPipe();
  Peer ignored = connectFrom("192.168.7.8", "127.0.0.1", 2250);
  EXPECT_FALSE(seesEofWithin(ignored.fd.get(), 300)) << "an ignored peer is warned first";
  drainPipe();
  EXPECT_TRUE(seesEofWithin(ignored.fd.get(), 5000));
  log::testing::setLogFd(logFd_);
}

TEST_F(Listener, TwoListenersRecordTheirOwnServerAndEmptyAddressGetsAPort) {
  sharedQueue().takeQueue();
  for (const char* address : {"127.0.0.1:2230", ""}) {
    std::thread([address] {
      trap::runListener(trap::listen(address), sharedQueue());
    }).detach();
  }
  std::string out = waitForLines(2);
  EXPECT_NE(out.find(R"(level=info msg="Listening on addr 127.0.0.1:2230")"), std::string::npos);
  EXPECT_NE(out.find("level=info msg=\"Listening on addr \"\n"), std::string::npos) << out;

  // "Listening on addr" comes before the attempt: wait until both sockets
  // listen, and find the port the system chose for the empty address (the
  // one IPv6 listener), in /proc.
  auto listeningPorts = [](const char* table) {
    std::vector<int> ports;
    FILE* f = fopen(table, "r");
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
      unsigned port, state;
      if (sscanf(line, " %*d: %*32[0-9A-F]:%x %*32[0-9A-F]:%*x %x", &port, &state) == 2 &&
          state == 0x0A)
        ports.push_back(static_cast<int>(port));
    }
    if (f) fclose(f);
    return ports;
  };
  int chosen = 0;
  bool fixedListens = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !(chosen && fixedListens) && std::chrono::steady_clock::now() < end;) {
    for (int port : listeningPorts("/proc/net/tcp6")) chosen = port;
    for (int port : listeningPorts("/proc/net/tcp")) fixedListens |= port == 2230;
    if (!(chosen && fixedListens)) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(chosen, 0);
  ASSERT_TRUE(fixedListens);

  // One peer at a time: each listener logs, then appends, in a thread of
  // its own, so two records in flight may reach the queue in either order.
  Peer a = connectFrom("127.0.0.1", "127.0.0.1", 2230);
  auto first = takeRecords(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Server, "127.0.0.1:2230");
  Peer b = connectFrom("127.0.0.1", "127.0.0.1", chosen);
  auto second = takeRecords(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Server, "");
  EXPECT_EQ(first[0].IP, second[0].IP);
  waitForLines(4);
}

TEST_F(Listener, ListenFailuresAreFatal) {
  // "fast" death tests fork right here, so the busy port stays held by the
  // parent and nothing above runs twice.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto busy = trap::openListener("127.0.0.1:2240");
  ASSERT_TRUE(busy.ok()) << busy.error();
  struct Case {
    const char* address;
    const char* line;
  } cases[] = {
      {"127.0.0.1:2240",
       R"(level=info msg="Listening on addr 127.0.0.1:2240".*level=fatal msg="listen tcp 127.0.0.1:2240: bind: address already in use")"},
      {"127.0.0.1:99999", R"(level=fatal msg="listen tcp: address 99999: invalid port")"},
      {"[::1", R"(level=fatal msg="listen tcp: address \[::1: missing ']' in address")"},
      {"192.0.2.1:2241",
       R"(level=fatal msg="listen tcp 192.0.2.1:2241: bind: cannot assign requested address")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EXIT(
        {
          log::testing::setLogFd(STDERR_FILENO);
          trap::listen(c.address);
        },
        ::testing::ExitedWithCode(1), c.line);
  }
}

TEST_F(Listener, AcceptFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A bound socket that never listens: accept fails with EINVAL.
  sys::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EXIT(
      {
        log::testing::setLogFd(STDERR_FILENO);
        trap::serveListener(fd.get(), ":1", sharedQueue());
      },
      ::testing::ExitedWithCode(1),
      R"(level=fatal msg="accept tcp .*: accept4: invalid argument")");
}

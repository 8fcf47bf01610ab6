// The listener against real peers on addresses added to the namespace's lo:
// classification, exact log lines, the queue records, the close order,
// transient accept failures and the fatal paths.
//
// Every accept loop a test starts is stopped and joined when the test ends,
// so the program passes whole in one process as well as one test at a time.
#include "trap/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/memory_file.hpp"
#include "log/log.hpp"
#include "sys/unique_fd.hpp"
#include "trap/queue.hpp"

using namespace ipsnare;
using namespace std::chrono_literals;

namespace {

using fixtures::memoryFile;
using fixtures::readWhole;

// Waits until `text` stands in the log `times` times (or 10 s passed);
// answers the log.
std::string waitForText(int logFd, std::string_view text, size_t times = 1) {
  for (auto end = std::chrono::steady_clock::now() + 10s;;) {
    std::string out = readWhole(logFd);
    size_t found = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
    if (found >= times || std::chrono::steady_clock::now() > end) return out;
    std::this_thread::sleep_for(1ms);
  }
}

// Takes the queue until it has given `count` records (or 10 s passed): the
// listener appends a record only after writing its log line.
std::vector<trap::QueueAddr> takeRecords(trap::PendingQueue& queue, size_t count) {
  std::vector<trap::QueueAddr> taken;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       taken.size() < count && std::chrono::steady_clock::now() < end;) {
    for (auto& r : queue.takeQueue()) taken.push_back(std::move(r));
    if (taken.size() < count) std::this_thread::sleep_for(1ms);
  }
  return taken;
}

int boundPort(const trap::Listener& listener) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);  // sin_port and sin6_port share their place
}

// An accept loop in a thread of its own, stopped and joined when it goes.
struct Serving {
  explicit Serving(trap::Listener l, trap::PendingQueue& queue) : listener(std::move(l)) {
    thread = std::jthread([this, &queue](std::stop_token stop) {
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      trap::serveListener(listener, queue, stop);
    });
  }
  trap::Listener listener;
  std::atomic<pid_t> tid{0};
  std::jthread thread;  // last: it stops before the listener closes
};

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* netns = std::getenv("IPSNARE_NETNS");
    if (!netns || std::string(netns) != "1") GTEST_SKIP() << "needs its own network namespace";
    ASSERT_GE(sink_.fd(), 0);
    log::setLogLevel(log::LogLevel::Trace);
  }

  static void addAddress(const std::string& ip) {
    std::string cmd = ip.find(':') != std::string::npos
                          ? "ip -6 addr replace " + ip + "/128 dev lo nodad"
                          : "ip addr replace " + ip + "/32 dev lo";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Opens `address` and starts its accept loop until the test ends.
  Serving& serve(const std::string& address) {
    auto fd = trap::openListener(address);
    EXPECT_TRUE(fd.ok()) << fd.error();
    return serve(trap::Listener{address, fd.ok() ? std::move(fd).value() : sys::UniqueFd()});
  }
  Serving& serve(trap::Listener listener) {
    serving_.push_back(std::make_unique<Serving>(std::move(listener), queue_));
    return *serving_.back();
  }
  void stopServing() { serving_.clear(); }

  std::string log() const { return readWhole(sink_.fd()); }

  // Waits until the log holds `count` lines.
  std::string waitForLines(size_t count) const { return waitForText(sink_.fd(), "\n", count); }

  std::vector<trap::QueueAddr> takeRecords(size_t count) { return ::takeRecords(queue_, count); }

  fixtures::CapturedLog sink_;
  trap::PendingQueue queue_;
  std::vector<std::unique_ptr<Serving>> serving_;  // last: stopped before the rest goes
};

struct Peer {
  sys::UniqueFd fd;
  std::string text;  // the remote text the listener should print
};

// Connects the socket `fd` from `source` to `target`:`port`.
Peer connectWith(sys::UniqueFd fd, const std::string& source, const std::string& target, int port) {
  bool v6 = source.find(':') != std::string::npos;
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

sys::UniqueFd streamSocket(const std::string& source) {
  const int family = source.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  return sys::UniqueFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

Peer connectFrom(const std::string& source, const std::string& target, int port) {
  return connectWith(streamSocket(source), source, target, port);
}

bool seesEofWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, ms) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Waits until the thread sits in a write to `fd` (the kernel shows the call
// and its arguments in /proc while the thread is blocked in it).
::testing::AssertionResult waitBlockedInWrite(const Serving& serving, int fd) {
  std::string path, seen;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    path = "/proc/self/task/" + std::to_string(serving.tid.load()) + "/syscall";
    std::ifstream in(path);
    std::getline(in, seen);
    long number = -1;
    char firstArgument[32] = {};
    if (std::sscanf(seen.c_str(), "%ld %31s", &number, firstArgument) == 2 && number == SYS_write &&
        std::strtol(firstArgument, nullptr, 16) == fd)
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << path << " reads \"" << seen << "\"";
}

}  // namespace

TEST_F(Listener, ClassifiesPeersOnDualStackAndIpv4Sockets) {
  struct Case {
    const char* source;
    const char* target;  // where the peer connects
    int port;
    enum { Private, NonIp, Queued, ThisHost } outcome;
    const char* range = "";  // ThisHost: the range its warning names
  } cases[] = {
      {"10.0.0.1", "127.0.0.1", 2222, Case::Private},
      {"172.16.0.1", "127.0.0.1", 2222, Case::Private},
      {"172.31.255.254", "127.0.0.1", 2223, Case::Private},
      {"192.168.1.1", "127.0.0.1", 2222, Case::Private},
      {"fd00::1", "::1", 2222, Case::Private},
      {"127.0.0.1", "127.0.0.1", 2222, Case::ThisHost, "loopback"},
      {"127.0.0.1", "127.0.0.1", 2223, Case::ThisHost, "loopback"},
      {"127.3.2.1", "127.0.0.1", 2222, Case::ThisHost, "loopback"},
      {"169.254.0.1", "127.0.0.1", 2223, Case::ThisHost, "link-local"},
      {"169.254.169.254", "127.0.0.1", 2222, Case::ThisHost, "link-local"},
      {"0.1.2.3", "127.0.0.1", 2222, Case::ThisHost, "this-network"},
      {"240.0.0.1", "127.0.0.1", 2223, Case::ThisHost, "reserved"},
      {"100.64.0.1", "127.0.0.1", 2222, Case::Queued},
      {"100.127.255.254", "127.0.0.1", 2223, Case::Queued},
      {"172.32.0.1", "127.0.0.1", 2222, Case::Queued},
      {"172.15.255.255", "127.0.0.1", 2223, Case::Queued},
      {"169.255.0.1", "127.0.0.1", 2222, Case::Queued},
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
    auto taken = c.outcome == Case::Queued ? takeRecords(1) : queue_.takeQueue();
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
      case Case::ThisHost:
        EXPECT_NE(line.find(std::string(" level=warning msg=\"Got request from ") + c.range +
                            " IP " + peer.text + ", ignoring request\"\n"),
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
// peer sees while the listener sits there tells whether the close came
// before or after the line.
TEST_F(Listener, QueuedPeerIsClosedBeforeItsLineAndIgnoredPeerAfterItsWarning) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  sys::UniqueFd readEnd(pipeFds[0]);
  addAddress("192.168.7.8");
  addAddress("198.51.100.30");
  {
    fixtures::CapturedLog toPipe{sys::UniqueFd(pipeFds[1])};
    const int writeEnd = toPipe.fd();  // descriptor 2, where the log writes, is the same pipe
    auto fillPipe = [&] {
      fcntl(writeEnd, F_SETFL, O_NONBLOCK);
      const std::string chunk(4096, 'x');
      while (write(writeEnd, chunk.data(), chunk.size()) > 0) {
      }
      fcntl(writeEnd, F_SETFL, 0);
    };
    auto drainPipe = [&] {
      fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
      char buf[65536];
      while (read(readEnd.get(), buf, sizeof buf) > 0) {
      }
    };
    Serving& serving = serve("127.0.0.1:2250");

    fillPipe();
    Peer queued = connectFrom("198.51.100.30", "127.0.0.1", 2250);
    ASSERT_TRUE(waitBlockedInWrite(serving, STDERR_FILENO));
    EXPECT_TRUE(seesEofWithin(queued.fd.get(), 0)) << "a queued peer is closed first";
    EXPECT_TRUE(queue_.takeQueue().empty()) << "the record follows the line";
    drainPipe();
    EXPECT_EQ(takeRecords(1).size(), 1u);

    fillPipe();
    Peer ignored = connectFrom("192.168.7.8", "127.0.0.1", 2250);
    ASSERT_TRUE(waitBlockedInWrite(serving, STDERR_FILENO));
    EXPECT_FALSE(seesEofWithin(ignored.fd.get(), 0)) << "an ignored peer is warned first";
    drainPipe();
    EXPECT_TRUE(seesEofWithin(ignored.fd.get(), 5000));
    stopServing();  // before the pipe stops being the log
  }
}

TEST_F(Listener, TwoListenersRecordTheirOwnServerAndEmptyAddressGetsAPort) {
  // Both listen when listen() returns: start-up binds them all before any
  // accept loop runs.
  addAddress("203.0.113.30");
  trap::Listener fixed = trap::listen("127.0.0.1:2230");
  trap::Listener any = trap::listen("");
  const int chosen = boundPort(any);
  ASSERT_NE(chosen, 0);
  std::string out = log();
  EXPECT_NE(out.find(R"(level=info msg="Listening on addr 127.0.0.1:2230")"), std::string::npos);
  EXPECT_NE(out.find("level=info msg=\"Listening on addr \"\n"), std::string::npos) << out;
  serve(std::move(fixed));
  serve(std::move(any));

  // One peer at a time: each listener logs, then appends, in a thread of
  // its own, so two records in flight may reach the queue in either order.
  Peer a = connectFrom("203.0.113.30", "127.0.0.1", 2230);
  auto first = takeRecords(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Server, "127.0.0.1:2230");
  Peer b = connectFrom("203.0.113.30", "127.0.0.1", chosen);
  auto second = takeRecords(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Server, "");
  EXPECT_EQ(first[0].IP, second[0].IP);
  EXPECT_NE(waitForLines(4).find(" server=\n"), std::string::npos);
}

TEST_F(Listener, ListenFailuresAreFatalAndNameTheAddressAsGiven) {
  // "fast" death tests fork right here, so the busy ports stay held by the
  // parent and nothing above runs twice.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::vector<sys::UniqueFd> busy;
  for (const char* address : {"127.0.0.1:2240", ":5555", "[::]:5556"}) {
    auto fd = trap::openListener(address);
    ASSERT_TRUE(fd.ok()) << fd.error();
    busy.push_back(std::move(fd).value());
  }
  struct Case {
    const char* address;
    const char* line;
  } cases[] = {
      {"127.0.0.1:2240",
       R"(level=info msg="Listening on addr 127.0.0.1:2240".*level=fatal msg="listen tcp 127.0.0.1:2240: bind: address already in use")"},
      {"0.0.0.0:5555",
       R"(level=fatal msg="listen tcp 0.0.0.0:5555: bind: address already in use")"},
      {"[::]:5556", R"(level=fatal msg="listen tcp \[::\]:5556: bind: address already in use")"},
      {"127.0.0.1:99999", R"(level=fatal msg="listen tcp: address 99999: invalid port")"},
      {"[::1", R"(level=fatal msg="listen tcp: address \[::1: missing ']' in address")"},
      {"192.0.2.1:2241",
       R"(level=fatal msg="listen tcp 192.0.2.1:2241: bind: cannot assign requested address")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The child's descriptor 2 is already the death test's capture.
    EXPECT_EXIT(trap::listen(c.address), ::testing::ExitedWithCode(1), c.line);
  }
}

TEST_F(Listener, AcceptFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A bound socket that never listens: accept fails with EINVAL.
  EXPECT_EXIT(
      {
        // The fixture, made again in this child, took descriptor 2 from the
        // death test's capture.
        fixtures::CapturedLog toStderr{sys::UniqueFd(dup(sink_.previous()))};
        const trap::Listener never(":1", sys::UniqueFd(socket(AF_INET, SOCK_STREAM, 0)));
        trap::serveListener(never, queue_);
      },
      ::testing::ExitedWithCode(1),
      R"(level=fatal msg="accept tcp .*: accept4: invalid argument")");
}

// Out of descriptors, accept fails with EMFILE (it takes the descriptor of
// the new connection before it waits for one). The listener warns (once a
// second, with a count), pauses and tries again; once descriptors are free
// it takes the peer that waited in the backlog, and the next one. In a
// child process: the low limit must not reach the other tests.
TEST_F(Listener, RunningOutOfDescriptorsIsWaitedOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  addAddress("203.0.113.31");
  // Once descriptors run out, nothing here may touch the fixture: the
  // undefined-behaviour checker needs a pipe to look at an object's type.
  auto shortOfDescriptors = [logFd = sink_.fd(), deathTestErr = sink_.previous(), &queue = queue_] {
    auto fd = trap::openListener("127.0.0.1:2260");
    if (!fd.ok()) _exit(3);
    const trap::Listener listener{"127.0.0.1:2260", std::move(fd).value()};
    // The thread is made first (its making looks at types too) and waits:
    // an accept that is already waiting holds the descriptor it will give.
    std::latch outOfDescriptors(1);
    std::jthread serving([&](std::stop_token stop) {
      outOfDescriptors.wait();
      trap::serveListener(listener, queue, stop);
    });
    sys::UniqueFd first = streamSocket("203.0.113.31"), second = streamSocket("203.0.113.31");
    const rlimit low{128, 128};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(4);
    std::vector<sys::UniqueFd> fillers;
    fillers.reserve(low.rlim_cur);
    for (int filler; (filler = dup(logFd)) >= 0;) fillers.emplace_back(filler);
    if (errno != EMFILE) _exit(5);

    outOfDescriptors.count_down();
    Peer waiting = connectWith(std::move(first), "203.0.113.31", "127.0.0.1", 2260);
    // Two warnings: the second counts the failures between them.
    waitForText(logFd, "Retrying accept after", 2);
    fillers.clear();
    waitForText(logFd, "Got request from " + waiting.text + ", blacklisting");
    Peer next = connectWith(std::move(second), "203.0.113.31", "127.0.0.1", 2260);
    waitForText(logFd, "Got request from " + next.text + ", blacklisting");
    const std::string out = readWhole(logFd);
    (void)!write(deathTestErr, out.data(), out.size());
    _exit(::takeRecords(queue, 2).size() == 2 ? 0 : 6);
  };
  EXPECT_EXIT(shortOfDescriptors(), ::testing::ExitedWithCode(0),
              "level=warning msg=\"Retrying accept after 1 failures: accept tcp 127.0.0.1:2260: "
              "accept4: too many open files\"\n"
              ".*level=warning msg=\"Retrying accept after ([2-9]|1[0-9]) failures: accept tcp "
              "127.0.0.1:2260: accept4: too many open files\"\n"
              ".*Got request from 203.0.113.31:[0-9]+, blacklisting.*"
              "Got request from 203.0.113.31:[0-9]+, blacklisting");
}

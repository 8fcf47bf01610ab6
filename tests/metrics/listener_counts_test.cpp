// A listener's outcome counters against real connections: every accepted
// peer lands in exactly one outcome, and a record a queue cap refuses is
// told apart from one it kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "metrics/counters.hpp"
#include "sys/unique_fd.hpp"
#include "trap/listener.hpp"

namespace ipsnare {
namespace {

using namespace std::chrono_literals;

// Connects from `from` to `to` on the port; answers whether it connected.
bool connectFrom(const std::string& from, const std::string& to, int port) {
  // A colon occurs in IPv6 text only. The family is chosen from `from` alone, so `to` must be of
  // the same family.
  const bool v6 = from.find(':') != std::string::npos;
  // Zeroed storage leaves the local port at 0, so the kernel picks a free one and the same address
  // can connect repeatedly.
  sockaddr_storage local{}, remote{};
  socklen_t length;
  if (v6) {
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
    l->sin6_family = r->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.c_str(), &l->sin6_addr);
    ::inet_pton(AF_INET6, to.c_str(), &r->sin6_addr);
    r->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* r = reinterpret_cast<sockaddr_in*>(&remote);
    l->sin_family = r->sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &l->sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &r->sin_addr);
    r->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  }
  // The descriptor closes on return, so the listener may be handling a peer that has already hung
  // up.
  sys::UniqueFd fd(::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Binding first fixes the source address, which is what the listener sorts peers by.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) == 0 &&
         ::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), length) == 0;
}

TEST(ListenerCounts, EachPeerCountsOnceUnderItsOutcome) {
  if (!fixtures::inTestNamespace()) GTEST_SKIP() << "needs its own network namespace";
  for (const char* command : {"ip addr add 203.0.113.1/24 dev lo", "ip addr add 10.9.8.1/24 dev lo",
                              "ip -6 addr add 2001:db8::1/128 dev lo nodad"})
    ASSERT_EQ(fixtures::runShell(command), 0) << command;

  // Two records per address: the third knock of one address is refused.
  trap::PendingQueue queue(trap::QueueLimits{.perAddress = 2});
  metrics::Counters counters;
  const trap::Listener listener = trap::listen(":2380", &counters);
  // Declared after the queue, counters and listener, so it is destroyed first: the jthread
  // requests a stop and joins while the objects it refers to still exist.
  std::jthread serving(
      [&listener, &queue](std::stop_token stop) { trap::serveListener(listener, queue, stop); });

  struct Knock {
    const char* from;
    const char* to;
  };
  const std::vector<Knock> knocks{{"203.0.113.5", "203.0.113.1"}, {"203.0.113.5", "203.0.113.1"},
                                  {"203.0.113.5", "203.0.113.1"}, {"203.0.113.6", "203.0.113.1"},
                                  {"10.9.8.7", "10.9.8.1"},       {"2001:db8::1", "::1"}};
  // connect succeeds once the kernel has completed the handshake, possibly before the listener
  // accepts, so the counts can lag behind this loop.
  for (const Knock& k : knocks) ASSERT_TRUE(connectFrom(k.from, k.to, 2380)) << k.from;

  const metrics::ConnectionCounts& counts = counters.connections(":2380");
  auto total = [&counts] {
    return counts.queued.load() + counts.privatePeer.load() + counts.notAddress.load() +
           counts.refused.load();
  };
  // Waits for all six outcomes. The deadline turns a lost count into failed expectations below
  // instead of a hang.
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       total() < knocks.size() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counts.queued.load(), 3u);
  EXPECT_EQ(counts.refused.load(), 1u);
  EXPECT_EQ(counts.privatePeer.load(), 1u);
  EXPECT_EQ(counts.notAddress.load(), 1u);
  EXPECT_EQ(queue.stats().waiting, 3u);
  EXPECT_EQ(queue.stats().addresses, 2u);
  // The snapshot shows the listener under its configured address.
  const auto snapshot = counters.snapshot();
  // Looking the counts up again by the same name above must not have added a second entry.
  ASSERT_EQ(snapshot.connections.size(), 1u);
  EXPECT_EQ(snapshot.connections[0].listen, ":2380");
  EXPECT_EQ(snapshot.connections[0].refused, 1u);
}

}  // namespace
}  // namespace ipsnare

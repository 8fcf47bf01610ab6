// The pending-address queue: order, the flag protocol, many appenders against
// one taker, and the flood bound.
#include "trap/queue.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/memory_file.hpp"
#include "log/log.hpp"
#include "sys/unique_fd.hpp"

using namespace ipsnare;
using namespace ipsnare::trap;

namespace {

QueueAddr record(std::uint32_t v4, const char* server = ":2222") {
  return QueueAddr{net::IpAddress::fromV4(v4), std::chrono::system_clock::now(), server};
}

using fixtures::memoryFile;
using fixtures::readWhole;

}  // namespace

TEST(Queue, ArrivalOrderAndEmptyTakes) {
  PendingQueue queue;
  EXPECT_TRUE(queue.takeQueue().empty());
  EXPECT_FALSE(queue.testAndLowerQueueUpdated());

  queue.enqueueAddr(record(0xCB007107, ":1"));  // 203.0.113.7
  queue.enqueueAddr(record(0xC6336407, ":1"));
  queue.enqueueAddr(record(0xCB007107, ":2"));  // same address again: its own record
  EXPECT_TRUE(queue.testAndLowerQueueUpdated());
  EXPECT_FALSE(queue.testAndLowerQueueUpdated());

  auto taken = queue.takeQueue();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].IP.toString(), "203.0.113.7");
  EXPECT_EQ(taken[0].Server, ":1");
  EXPECT_EQ(taken[1].IP.toString(), "198.51.100.7");
  EXPECT_EQ(taken[2].IP.toString(), "203.0.113.7");
  EXPECT_EQ(taken[2].Server, ":2");
  EXPECT_LE(taken[0].Time, taken[2].Time);
  EXPECT_TRUE(queue.takeQueue().empty());
}

TEST(Queue, FlagRaisedAfterLoweringWithEmptyQueue) {
  PendingQueue queue;
  queue.enqueueAddr(record(1));
  ASSERT_TRUE(queue.testAndLowerQueueUpdated());
  queue.enqueueAddr(record(2));                   // arrives between the lowering and the take
  EXPECT_EQ(queue.takeQueue().size(), 2u);        // that take gets it
  EXPECT_TRUE(queue.testAndLowerQueueUpdated());  // and the next look runs a cycle
  EXPECT_TRUE(queue.takeQueue().empty());         // that finds nothing
}

TEST(Queue, ManyAppendersOneTakerLoseAndDuplicateNothing) {
  PendingQueue queue;
  constexpr int kThreads = 4;
  constexpr std::uint32_t kEach = 25000;
  std::atomic<int> running{kThreads};
  std::vector<std::vector<QueueAddr>> takes;
  std::jthread taker([&] {
    for (;;) {
      bool last = running.load() == 0;
      if (queue.testAndLowerQueueUpdated() || last) takes.push_back(queue.takeQueue());
      if (last) return;
      std::this_thread::yield();
    }
  });
  {
    std::vector<std::jthread> appenders;
    for (int t = 0; t < kThreads; ++t)
      appenders.emplace_back([&, t] {
        for (std::uint32_t i = 0; i < kEach; ++i)
          queue.enqueueAddr(record((static_cast<std::uint32_t>(t + 1) << 24) | i));
        running.fetch_sub(1);
      });
  }
  taker.join();

  std::set<std::uint32_t> seen;
  std::vector<std::uint32_t> lastOf(kThreads + 1, 0);
  std::vector<bool> started(kThreads + 1, false);
  for (const auto& take : takes)
    for (const auto& r : take) {
      std::uint32_t v = r.IP.v4Value();
      ASSERT_TRUE(seen.insert(v).second) << "duplicate " << r.IP.toString();
      std::uint32_t thread = v >> 24, index = v & 0xffffff;
      // Each appender's records stay in its own order across takes.
      if (started[thread]) {
        ASSERT_GT(index, lastOf[thread]);
      }
      started[thread] = true;
      lastOf[thread] = index;
    }
  EXPECT_EQ(seen.size(), size_t{kThreads} * kEach);
}

TEST(Queue, FloodBoundKeepsOtherAddressesAndReportsLossesOncePerTake) {
  log::ScopedLogSink sink{memoryFile()};
  log::setLogLevel(log::LogLevel::Trace);
  PendingQueue queue(QueueLimits{2, 3});

  const std::uint32_t A = 0x64000001, B = 0x64400001, C = 0x7F000001, D = 0xCB007107;
  for (std::uint32_t ip : {A, A, A, B, A, C, A, D, B, B}) queue.enqueueAddr(record(ip));
  EXPECT_EQ(readWhole(sink.fd()), "") << "nothing is logged while queueing";

  auto taken = queue.takeQueue();
  std::vector<std::uint32_t> order;
  for (const auto& r : taken) order.push_back(r.IP.v4Value());
  // Below the caps, arrival order; A keeps two records, D finds no room, B's
  // third record is skipped.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{A, A, B, C, B}));
  std::string out = readWhole(sink.fd());
  // Only D is lost; the four records of A and B over their cap are not.
  EXPECT_NE(out.find(R"(level=warning msg="Queue full, dropped 1 addresses")"
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(R"(level=debug msg="Queue skipped 4 further records of addresses already queued")"
               "\n"),
      std::string::npos)
      << out;

  // The caps are per take: once it is acknowledged, A and D queue again, and
  // no new warning.
  queue.acknowledgeTake();
  size_t before = out.size();
  queue.enqueueAddr(record(D));
  queue.enqueueAddr(record(A));
  auto next = queue.takeQueue();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].IP.v4Value(), D);
  EXPECT_EQ(readWhole(sink.fd()).size(), before);
}

// The warning counts addresses that missed the take, each once, however
// often they knocked.
TEST(Queue, FullWarningCountsLostAddresses) {
  struct Knock {
    std::uint32_t address;
    int times;
  };
  struct Case {
    const char* name;
    QueueLimits limits;
    std::vector<Knock> knocks;
    std::size_t kept;
    const char* warning;  // nullptr: no warning
  } cases[] = {
      {"one address knocking 12 times", {}, {{0xCB007107, 12}}, kMaxRecordsPerAddress, nullptr},
      {"a new address knocking 50 times at the distinct cap",
       {2, 3},
       {{1, 1}, {2, 1}, {3, 1}, {4, 50}, {5, 1}, {1, 1}},
       4,
       "Queue full, dropped 2 addresses"},
      {"more refused addresses than the take tells apart",
       {2, 1, 2},
       {{1, 1}, {2, 3}, {3, 1}, {4, 1}, {5, 2}},
       1,
       "Queue full, dropped more than 2 addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedLogSink sink{memoryFile()};
    log::setLogLevel(log::LogLevel::Trace);
    PendingQueue queue(c.limits);
    for (const auto& knock : c.knocks)
      for (int i = 0; i < knock.times; ++i) queue.enqueueAddr(record(knock.address));
    EXPECT_EQ(queue.takeQueue().size(), c.kept);
    const std::string out = readWhole(sink.fd());
    if (c.warning == nullptr) {
      EXPECT_EQ(out.find("level=warning"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(std::string("level=warning msg=\"") + c.warning + "\"\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n') -
                    static_cast<long>(out.find("level=debug") != std::string::npos),
                1)
          << out;
    }
  }
}

// The counts behind the caps are kept in two tables used in turns and
// emptied (and shrunk after a large round) at each take: every round starts
// afresh whichever table it gets.
TEST(Queue, CapsStartAfreshAtEveryTake) {
  PendingQueue queue(QueueLimits{2, 6000, 10});
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t distinct = round % 3 == 1 ? 5000 : 3;
    for (int pass = 0; pass < 3; ++pass)
      for (std::uint32_t i = 0; i < distinct; ++i) queue.enqueueAddr(record(0x0A000000 + i));
    const auto taken = queue.takeQueue();
    queue.acknowledgeTake();
    ASSERT_EQ(taken.size(), 2 * distinct);
    std::map<std::uint32_t, int> perAddress;
    for (const auto& r : taken) ++perAddress[r.IP.v4Value()];
    EXPECT_EQ(perAddress.size(), distinct);
    for (const auto& [address, count] : perAddress) EXPECT_EQ(count, 2);
  }
}

// While a take is out, its records count against the caps with the new
// ones; acknowledged, they count no longer; put back, they count as queued.
TEST(Queue, ATakeThatIsOutCountsAgainstTheCaps) {
  log::ScopedLogSink sink{memoryFile()};
  PendingQueue queue(QueueLimits{2, 2});
  for (std::uint32_t ip : {1u, 1u, 2u}) queue.enqueueAddr(record(ip));
  auto taken = queue.takeQueue();
  ASSERT_EQ(taken.size(), 3u);
  // 1 is at its cap, 2 has one slot left, and no room for a third address.
  for (std::uint32_t ip : {1u, 2u, 2u, 3u}) queue.enqueueAddr(record(ip));
  EXPECT_EQ(queue.stats().waiting, 1u);
  queue.putBack(std::move(taken));
  auto again = queue.takeQueue();
  std::vector<std::uint32_t> order;
  for (const auto& r : again) order.push_back(r.IP.v4Value());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 1, 2, 2}));
  EXPECT_NE(readWhole(sink.fd()).find("Queue full, dropped 1 addresses"), std::string::npos);

  queue.acknowledgeTake();
  for (std::uint32_t ip : {3u, 3u, 4u, 1u}) queue.enqueueAddr(record(ip));
  EXPECT_EQ(queue.takeQueue().size(), 3u) << "3 twice and 4; the cap of two addresses binds";
}

TEST(Queue, DefaultBoundHoldsUnderAFloodOfDistinctAddresses) {
  PendingQueue queue;
  // More distinct addresses than the cap, each connecting more often than
  // its per-address cap allows.
  const std::uint32_t distinct = kMaxDistinctAddresses + 1000;
  for (int round = 0; round < 10; ++round)
    for (std::uint32_t i = 0; i < distinct; i += 97) queue.enqueueAddr(record(0x01000000 + i));
  for (std::uint32_t i = 0; i < distinct; ++i) queue.enqueueAddr(record(0x01000000 + i));
  auto taken = queue.takeQueue();
  std::map<std::uint32_t, std::size_t> perAddress;
  for (const auto& r : taken) ++perAddress[r.IP.v4Value()];
  EXPECT_EQ(perAddress.size(), kMaxDistinctAddresses);
  // The first-seen addresses came 11 times each: exactly the cap is kept.
  for (std::uint32_t i = 0; i < distinct; i += 97) {
    auto it = perAddress.find(0x01000000 + i);
    ASSERT_NE(it, perAddress.end()) << i;
    EXPECT_EQ(it->second, kMaxRecordsPerAddress) << i;
  }
  for (const auto& [address, count] : perAddress) EXPECT_LE(count, kMaxRecordsPerAddress);
}

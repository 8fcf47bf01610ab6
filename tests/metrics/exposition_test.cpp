// The counters and their exposition: what promtool accepts, the histogram's
// buckets, the cycle observer's reading of outcomes, the /proc figures.
#include "metrics/exposition.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "app/metrics_wiring.hpp"
#include "metrics/counters.hpp"
#include "metrics/metrics_client.hpp"

namespace ipsnare {
namespace {

using namespace std::chrono_literals;
using metrics_test::promtoolProblems;
using metrics_test::sampleValue;

// The counters are driven through one update of nearly every kind, copied into a snapshot and
// rendered once, so the promtool check and the sample table below judge the same text.
TEST(Exposition, EveryFamilyFilledPassesPromtoolAndEscapesConfiguredLabels) {
  metrics::Counters counters;
  // A LISTEN element is configuration, written by the operator: quotes and
  // backslashes must not break the line.
  auto& odd = counters.connections("we\"ird\\:1");
  // Three at once on one outcome. The calls without an amount add one, as the table's 1 for
  // ":2222" private shows.
  metrics::bump(odd.queued, 3);
  metrics::bump(counters.connections(":2222").privatePeer);
  metrics::bump(counters.connections("").notAddress);
  // The same listen address has to give the same object, or the bumps of one listener would be
  // spread over separate counts.
  EXPECT_EQ(&counters.connections(":2222"), &counters.connections(":2222"));
  // The duration falls strictly between two bounds: 1.5 s leaves the le="1" bucket at 0 and puts 1
  // in le="2.5". The quarter second in the time stamp is exact in a double, so the table can
  // compare with plain equality.
  counters.cycleDone(metrics::CycleResult::Added, 4, 1234, 1500ms,
                     std::chrono::system_clock::time_point(1'700'000'000'250ms));
  counters.pushed(std::chrono::system_clock::time_point(1'700'000'000'250ms));
  counters.pushAttempted();
  counters.pushRefused();
  counters.lookupFailed(metrics::LookupSource::Google);
  counters.downloadFinished(metrics::DownloadResult::Failed);
  metrics::Snapshot snapshot = counters.snapshot();
  // The queue and journal figures are put into the snapshot by hand after it is taken; nothing
  // done to the counters above supplies them.
  snapshot.queueRecords = 7;
  snapshot.queueAddresses = 2;
  snapshot.journalBytes = 4096;

  const auto process = metrics::readProcessStats();
  ASSERT_TRUE(process.has_value());
  const std::string text = metrics::exposition(snapshot, process);
  EXPECT_EQ(promtoolProblems(text), "") << text;

  struct Case {
    const char* series;
    double value;
  };
  // The expected zeros belong to outcomes that nothing above bumped, such as "refused" of ":2222".
  // In the first series the label is in its escaped form: the quote and the backslash of the
  // configured name each gain a backslash in front.
  for (const Case& c : std::vector<Case>{
           {R"(ipsnare_connections_total{listen="we\"ird\\:1",outcome="queued"})", 3},
           {R"(ipsnare_connections_total{listen=":2222",outcome="private"})", 1},
           {R"(ipsnare_connections_total{listen="",outcome="not_address"})", 1},
           {R"(ipsnare_connections_total{listen=":2222",outcome="refused"})", 0},
           {"ipsnare_queue_records", 7},
           {"ipsnare_queue_addresses", 2},
           {"ipsnare_journal_bytes", 4096},
           {R"(ipsnare_cycles_total{outcome="added"})", 1},
           {R"(ipsnare_cycles_total{outcome="deferred"})", 0},
           {"ipsnare_addresses_added_total", 4},
           {"ipsnare_push_attempts_total", 1},
           {"ipsnare_push_refusals_total", 1},
           {"ipsnare_last_push_timestamp_seconds", 1'700'000'000.25},
           {"ipsnare_last_cycle_timestamp_seconds", 1'700'000'000.25},
           {"ipsnare_list_entries", 1234},
           {R"(ipsnare_cycle_duration_seconds_bucket{le="1"})", 0},
           {R"(ipsnare_cycle_duration_seconds_bucket{le="2.5"})", 1},
           {R"(ipsnare_cycle_duration_seconds_bucket{le="+Inf"})", 1},
           {"ipsnare_cycle_duration_seconds_sum", 1.5},
           {"ipsnare_cycle_duration_seconds_count", 1},
           {R"(ipsnare_lookup_failures_total{source="google"})", 1},
           {R"(ipsnare_lookup_failures_total{source="asn"})", 0},
           {R"(ipsnare_database_downloads_total{result="failed"})", 1},
       })
    EXPECT_EQ(sampleValue(text, c.series), c.value) << c.series << "\n" << text;
  // Resident memory differs from run to run, so only its sign can be checked.
  EXPECT_GT(sampleValue(text, "process_resident_memory_bytes"), 0) << text;
  EXPECT_NE(text.find("# TYPE ipsnare_cycle_duration_seconds histogram\n"), std::string::npos);

  // Without /proc the process families are left out and the rest still holds.
  EXPECT_EQ(promtoolProblems(metrics::exposition(metrics::Snapshot{}, std::nullopt)), "");
}

// Buckets are cumulative: a value counts in the first bucket whose bound is not below it and in
// each later one. For 1s the first is index 3, so entries 0 to 2 stay 0 and the rest read 1.
TEST(DurationHistogram, AValueOnABoundCountsInThatBucketAndAllAbove) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::size_t firstBucket;  // index into kBounds; size() = only +Inf
  };
  constexpr auto& bounds = metrics::DurationHistogram::kBounds;
  // 100ms sits on the first bound and stays in bucket 0, while 101ms moves to bucket 1. 600s is
  // the last finite bound, so 601s shows in +Inf alone. A negative duration, as a clock set back
  // could give, lands in the first bucket.
  for (const Case& c : std::vector<Case>{{0ns, 0},
                                         {100ms, 0},
                                         {101ms, 1},
                                         {1s, 3},
                                         {600s, bounds.size() - 1},
                                         {601s, bounds.size()},
                                         {-5s, 0}}) {
    // A new histogram for each case keeps every entry at 0 or 1.
    metrics::DurationHistogram histogram;
    histogram.observe(c.duration);
    const auto snapshot = histogram.snapshot();
    // The loop runs to bounds.size() inclusive because cumulative has one entry more than kBounds,
    // the one for +Inf.
    for (std::size_t i = 0; i <= bounds.size(); ++i)
      EXPECT_EQ(snapshot.cumulative[i], i >= c.firstBucket ? 1u : 0u)
          << c.duration.count() << " ns, bucket " << i;
  }
}

// An observer that records what reaches it.
struct Recorder : repo::TaskEvents {
  explicit Recorder(std::chrono::milliseconds period) : period(period) {}
  void cloned() override { seen += "c"; }
  void alive() override { seen += "a"; }
  void cycleStarted() override { seen += "s"; }
  void cycleDone(const repo::CycleOutcome&) override { seen += "d"; }
  // A period of zero means this observer asks for no period of its own; see the fan-out test for
  // how it combines with others.
  std::chrono::milliseconds alivePeriod() const override { return period; }
  std::chrono::milliseconds period;
  // One letter per event in order of arrival, so a single comparison catches a lost, doubled or
  // reordered event.
  std::string seen;
};

TEST(TaskEventsFanOut, ForwardsEveryEventToEachAndAsksForTheShortestPeriod) {
  // Zero would win a plain minimum. It has to be passed over, so that 0, 900 and 300 ms give 300
  // ms.
  Recorder never(0ms), slow(900ms), fast(300ms);
  app::TaskEventsFanOut fanOut({&never, &slow, &fast});
  fanOut.cloned();
  fanOut.alive();
  fanOut.cycleStarted();
  fanOut.cycleDone(repo::CycleOutcome{});
  for (const Recorder* r : {&never, &slow, &fast}) EXPECT_EQ(r->seen, "casd");
  EXPECT_EQ(fanOut.alivePeriod(), 300ms);
  Recorder alsoNever(0ms);
  // With nobody asking for a period the answer stays zero.
  EXPECT_EQ(app::TaskEventsFanOut({&never, &alsoNever}).alivePeriod(), 0ms);
}

TEST(CycleCounting, OutcomesCountAsCyclesAndOnlyAnAddingCyclePushes) {
  struct Case {
    repo::CycleOutcome outcome;
    metrics::CycleResult result;
    std::uint64_t added;  // what the counter gains
    bool pushed;
  };
  for (const Case& c : std::vector<Case>{
           {{.taken = 3, .added = 2, .listEntries = 10}, metrics::CycleResult::Added, 2, true},
           {{.taken = 3, .added = 0, .listEntries = 10},
            metrics::CycleResult::NothingToAdd,
            0,
            false},
           // Records put back for the next cycle were not added, whatever the
           // count says.
           {{.taken = 3, .added = 2, .listEntries = 10, .deferred = true},
            metrics::CycleResult::Deferred,
            0,
            false},
       }) {
    metrics::Counters counters;
    app::CycleCounting counting(counters);
    // Taken before the cycle and cut to whole seconds, so the recorded end of the cycle cannot lie
    // below it unless the clock is set back.
    const auto before = std::time(nullptr);
    counting.cycleStarted();
    counting.cycleDone(c.outcome);
    const auto s = counters.snapshot();
    // The enumerator's value is the index into the snapshot's cycles array.
    const auto r = static_cast<std::size_t>(c.result);
    // Checking the whole array also shows that no second outcome was counted for the same cycle.
    for (std::size_t i = 0; i < s.cycles.size(); ++i) EXPECT_EQ(s.cycles[i], i == r ? 1u : 0u);
    EXPECT_EQ(s.addressesAdded, c.added);
    // The list size is taken over whatever the outcome, deferred cycles included.
    EXPECT_EQ(s.listEntries, 10u);
    EXPECT_EQ(s.cycleDuration.count(), 1u);
    EXPECT_GE(s.lastCycleSeconds, static_cast<double>(before));
    // The push time stays at zero until a push is recorded, so being above zero serves as the
    // flag.
    EXPECT_EQ(s.lastPushSeconds > 0, c.pushed);
  }
}

TEST(ProcessStats, OpenDescriptorsFollowTheProcess) {
  const auto before = metrics::readProcessStats();
  ASSERT_TRUE(before.has_value());
  std::vector<int> opened;
  // The descriptors stay open until the second reading is done; closed any earlier, they would not
  // show in it.
  for (int i = 0; i < 10; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto after = metrics::readProcessStats();
  // Closed before the assertions, since a failing ASSERT leaves the test at once and would leak
  // them.
  for (int fd : opened) ::close(fd);
  ASSERT_TRUE(after.has_value());
  // Whatever descriptors the reading itself opens are in both figures and cancel out, which lets
  // the difference be exactly 10.
  EXPECT_EQ(after->openFds, before->openFds + 10);
  EXPECT_GT(after->maxFds, 0u);
  EXPECT_GT(after->residentBytes, 1u << 20);
  // Started before now, and not before this test binary could have.
  const double now = static_cast<double>(std::time(nullptr));
  // The second of slack covers std::time dropping the fraction of the current second.
  EXPECT_LE(after->startTimeSeconds, now + 1);
  EXPECT_GT(after->startTimeSeconds, now - 3600);
}

}  // namespace
}  // namespace ipsnare

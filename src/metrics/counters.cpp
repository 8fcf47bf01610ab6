/*
 * Adds events to independent atomics and copies them out as plain numbers for a reader. The adds
 * are relaxed, so no count orders another: a snapshot taken while a cycle ends may hold its result
 * but not yet its duration. The mutex covers the deque of listen addresses alone, because one
 * thread may grow it while another walks it.
 */
#include "metrics/counters.hpp"

namespace ipsnare::metrics {
namespace {

std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

std::int64_t unixMs(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// 1500 ms reads as 1.5; the initial 0 stays 0, which stands for "none yet".
double seconds(const std::atomic<std::int64_t>& ms) {
  return static_cast<double>(ms.load(std::memory_order_relaxed)) / 1000.0;
}

}  // namespace

// A duration equal to a bound belongs to that bound's bucket: 0.5 s stops at index 2, 0.6 s goes
// on to index 3. Past 600 s the index reaches kBounds.size(), the extra last bucket.
void DurationHistogram::observe(std::chrono::nanoseconds duration) {
  // Cast to unsigned, a negative count would add a huge number to the sum.
  if (duration.count() < 0) duration = std::chrono::nanoseconds(0);
  const double s = std::chrono::duration<double>(duration).count();
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && s > kBounds[bucket]) ++bucket;
  bump(sumNanoseconds_, static_cast<std::uint64_t>(duration.count()));
  bump(buckets_[bucket]);
}

DurationHistogram::Snapshot DurationHistogram::snapshot() const {
  // The count is the sum of the buckets, so +Inf and the count always agree
  // even when a cycle ends during the read.
  Snapshot out;
  // Buckets of 1, 0 and 2 come out as 1, 1 and 3.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    running += read(buckets_[i]);
    out.cumulative[i] = running;
  }
  out.sumSeconds = static_cast<double>(read(sumNanoseconds_)) / 1e9;
  return out;
}

ConnectionCounts& Counters::connections(std::string_view listen) {
  std::lock_guard lock(connectionsMutex_);
  for (ConnectionCounts& entry : connections_)
    if (entry.listen == listen) return entry;
  // A deque does not move its elements when it grows at the end, so references handed out earlier
  // stay valid.
  return connections_.emplace_back(std::string(listen));
}

void Counters::cycleDone(CycleResult result, std::size_t added, std::size_t listEntries,
                         std::chrono::nanoseconds duration,
                         std::chrono::system_clock::time_point at) {
  bump(cycles_[static_cast<std::size_t>(result)]);
  bump(addressesAdded_, added);
  listEntries_.store(listEntries, std::memory_order_relaxed);
  cycleDuration_.observe(duration);
  lastCycleMs_.store(unixMs(at), std::memory_order_relaxed);
}

void Counters::pushed(std::chrono::system_clock::time_point at) {
  lastPushMs_.store(unixMs(at), std::memory_order_relaxed);
}

std::uint64_t Counters::trapped() const {
  std::lock_guard lock(connectionsMutex_);
  std::uint64_t sum = 0;
  for (const ConnectionCounts& entry : connections_)
    sum += read(entry.queued) + read(entry.refused);
  return sum;
}

Snapshot Counters::snapshot() const {
  Snapshot out;
  {
    std::lock_guard lock(connectionsMutex_);
    out.connections.reserve(connections_.size());
    for (const ConnectionCounts& entry : connections_)
      out.connections.push_back({entry.listen, read(entry.queued), read(entry.privatePeer),
                                 read(entry.notAddress), read(entry.refused)});
  }
  for (std::size_t i = 0; i < cycles_.size(); ++i) out.cycles[i] = read(cycles_[i]);
  out.addressesAdded = read(addressesAdded_);
  out.pushAttempts = read(pushAttempts_);
  out.pushRefusals = read(pushRefusals_);
  out.lastPushSeconds = seconds(lastPushMs_);
  out.lastCycleSeconds = seconds(lastCycleMs_);
  out.cycleDuration = cycleDuration_.snapshot();
  out.listEntries = read(listEntries_);
  for (std::size_t i = 0; i < lookupFailures_.size(); ++i)
    out.lookupFailures[i] = read(lookupFailures_[i]);
  for (std::size_t i = 0; i < downloads_.size(); ++i) out.downloads[i] = read(downloads_[i]);
  return out;
}

}  // namespace ipsnare::metrics

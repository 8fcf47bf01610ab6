// The counters an operator graphs: one object for the whole process, made at
// start-up and handed to the rooms that count. Those rooms only increment
// (relaxed atomic adds, no lock); the exporter only reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ipsnare::metrics {

using Counter = std::atomic<std::uint64_t>;

inline void bump(Counter& counter, std::uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

// What became of the connections of one listen address. The listener holds
// a pointer to its own entry and adds to it; nothing else writes it.
struct ConnectionCounts {
  explicit ConnectionCounts(std::string listenAddress) : listen(std::move(listenAddress)) {}
  const std::string listen;  // the LISTEN element as configured
  Counter queued{0};         // a public IPv4 peer whose record the queue kept
  Counter privatePeer{0};    // a private or reserved peer, ignored
  Counter notAddress{0};     // a peer that is no IPv4 address, ignored
  Counter refused{0};        // a public IPv4 peer whose record a queue cap refused
};

// Cycle durations in fixed buckets (seconds). One writer (the update task),
// any number of readers.
class DurationHistogram {
 public:
  // Upper bounds of the buckets, in seconds; +Inf follows.
  static constexpr std::array<double, 12> kBounds{0.1, 0.25, 0.5, 1,   2.5, 5,
                                                  10,  30,   60,  120, 300, 600};

  void observe(std::chrono::nanoseconds duration);

  struct Snapshot {
    std::array<std::uint64_t, kBounds.size() + 1> cumulative{};  // last: +Inf, = count
    double sumSeconds = 0;
    std::uint64_t count() const { return cumulative.back(); }
  };
  Snapshot snapshot() const;

 private:
  std::array<Counter, kBounds.size() + 1> buckets_{};  // per bucket, not cumulative
  Counter sumNanoseconds_{0};
};

// The failed lookups of an update cycle, by source: the system resolver, the
// three public resolvers in their order, the City and ASN databases.
enum class LookupSource : std::size_t { System, Cloudflare, Google, Yandex, City, Asn, Count };
inline constexpr std::array<std::string_view, static_cast<std::size_t>(LookupSource::Count)>
    kLookupSourceNames{"system", "cloudflare", "google", "yandex", "city", "asn"};

// How a cycle that returned ended. A cycle that fails ends the process
// (exit status 2) before anyone could count it.
enum class CycleResult : std::size_t { Added, NothingToAdd, Deferred, Count };
inline constexpr std::array<std::string_view, static_cast<std::size_t>(CycleResult::Count)>
    kCycleResultNames{"added", "nothing_to_add", "deferred"};

enum class DownloadResult : std::size_t { Downloaded, Failed, Count };
inline constexpr std::array<std::string_view, static_cast<std::size_t>(DownloadResult::Count)>
    kDownloadResultNames{"downloaded", "failed"};

// Everything the exposition shows, read at one moment.
struct Snapshot {
  struct Connections {
    std::string listen;
    std::uint64_t queued = 0, privatePeer = 0, notAddress = 0, refused = 0;
  };
  std::vector<Connections> connections;
  std::uint64_t queueRecords = 0;
  std::uint64_t queueAddresses = 0;
  std::uint64_t journalBytes = 0;
  std::array<std::uint64_t, kCycleResultNames.size()> cycles{};
  std::uint64_t addressesAdded = 0;
  std::uint64_t pushAttempts = 0;
  std::uint64_t pushRefusals = 0;
  double lastPushSeconds = 0;   // Unix time; 0: none since start
  double lastCycleSeconds = 0;  // Unix time; 0: none since start
  DurationHistogram::Snapshot cycleDuration;
  std::uint64_t listEntries = 0;
  std::array<std::uint64_t, kLookupSourceNames.size()> lookupFailures{};
  std::array<std::uint64_t, kDownloadResultNames.size()> downloads{};
};

class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // The entry of one listen address, made on first use (start-up, before
  // the listener accepts). The reference stays valid for the object's life;
  // the same address gives the same entry.
  ConnectionCounts& connections(std::string_view listen);

  // The update task, after each cycle (the fan-out observer in app).
  void cycleDone(CycleResult result, std::size_t added, std::size_t listEntries,
                 std::chrono::nanoseconds duration, std::chrono::system_clock::time_point at);
  // A push reached the remote.
  void pushed(std::chrono::system_clock::time_point at);
  // The update cycle, for each push it tries and each the remote refuses.
  void pushAttempted() { bump(pushAttempts_); }
  void pushRefused() { bump(pushRefusals_); }
  // The address reports, for the lookups that found nothing: a reverse-DNS
  // lookup without an answer (a name that does not exist included), a geo
  // or ASN lookup that failed.
  void lookupFailed(LookupSource source, std::uint64_t count = 1) {
    bump(lookupFailures_[static_cast<std::size_t>(source)], count);
  }
  // Database provisioning, for each download it tried: downloaded once the
  // database is in place, failed when the download or the unpack failed.
  void downloadFinished(DownloadResult result) {
    bump(downloads_[static_cast<std::size_t>(result)]);
  }

  // Everything but the queue's figures and the journal's size, which the
  // caller reads from the queue and the journal themselves.
  Snapshot snapshot() const;
  // Public IPv4 peers since start, on every listen address: those whose
  // record the queue kept and those a cap refused.
  std::uint64_t trapped() const;
  // Addresses the cycles added to the list since start.
  std::uint64_t addressesAdded() const { return addressesAdded_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex connectionsMutex_;  // guards the deque's shape, not the counts
  std::deque<ConnectionCounts> connections_;
  std::array<Counter, kCycleResultNames.size()> cycles_{};
  Counter addressesAdded_{0};
  Counter pushAttempts_{0};
  Counter pushRefusals_{0};
  std::atomic<std::int64_t> lastPushMs_{0};
  std::atomic<std::int64_t> lastCycleMs_{0};
  Counter listEntries_{0};
  DurationHistogram cycleDuration_;
  std::array<Counter, kLookupSourceNames.size()> lookupFailures_{};
  std::array<Counter, kDownloadResultNames.size()> downloads_{};
};

}  // namespace ipsnare::metrics

// What the merger (ipsnare merge) shows on its metrics endpoint: its rounds
// (outcome, duration, addresses added, list pushes refused) and, per inbox,
// the age of its oldest commit not yet merged (the one sign of an inbox
// nobody merges: a merger stopped, or an inbox it cannot read) and the
// records merged from it. The merger's task writes, the scrape reads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counters.hpp"

namespace ipsnare::metrics {

enum class RoundResult : std::size_t { Merged, NothingNew, Refused, Failed, Count };
inline constexpr std::array<std::string_view, static_cast<std::size_t>(RoundResult::Count)>
    kRoundResultNames{"merged", "nothing_new", "refused", "failed"};

// One inbox as the last round left it.
struct InboxFigures {
  // The trap's commit time (Unix seconds) of its oldest commit not merged;
  // 0 when everything is merged.
  std::int64_t oldestUnmergedTime = 0;
  bool unreadable = false;  // skipped by the last round that looked
};

struct MergerSnapshot {
  struct Inbox {
    std::string name;
    double oldestUnmergedAgeSeconds = 0;  // 0: nothing waits
    std::uint64_t recordsMerged = 0;
    bool unreadable = false;
  };
  std::vector<Inbox> inboxes;  // by name
  std::array<std::uint64_t, kRoundResultNames.size()> rounds{};
  DurationHistogram::Snapshot roundDuration;
  std::uint64_t addressesAdded = 0;
  std::uint64_t listPushRefusals = 0;
  double lastMergeSeconds = 0;  // Unix time of the last landed list push; 0: none
  std::uint64_t listEntries = 0;
};

class MergerCounters {
 public:
  // After a round: every inbox the listing showed, as the round left it
  // (an inbox no longer listed is dropped; none at all from a failed round
  // keeps the last ones), and the records merged from each by this round.
  void roundDone(RoundResult result, std::chrono::nanoseconds duration, std::size_t added,
                 std::size_t listEntries, const std::map<std::string, InboxFigures>& inboxes,
                 const std::map<std::string, std::uint64_t>& merged,
                 std::chrono::system_clock::time_point at);
  void listPushRefused() { bump(listPushRefusals_); }

  // The ages are taken at `now`.
  MergerSnapshot snapshot(std::chrono::system_clock::time_point now) const;

 private:
  struct Inbox {
    InboxFigures figures;
    std::uint64_t recordsMerged = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Inbox, std::less<>> inboxes_;  // guarded by mutex_
  std::array<Counter, kRoundResultNames.size()> rounds_{};
  DurationHistogram roundDuration_;
  Counter addressesAdded_{0};
  Counter listPushRefusals_{0};
  std::atomic<std::int64_t> lastMergeMs_{0};
  Counter listEntries_{0};
};

}  // namespace ipsnare::metrics

#include "metrics/merger_counters.hpp"

namespace ipsnare::metrics {

void MergerCounters::roundDone(RoundResult result, std::chrono::nanoseconds duration,
                               std::size_t added, std::size_t listEntries,
                               const std::map<std::string, InboxFigures>& inboxes,
                               const std::map<std::string, std::uint64_t>& merged,
                               std::chrono::system_clock::time_point at) {
  bump(rounds_[static_cast<std::size_t>(result)]);
  roundDuration_.observe(duration);
  bump(addressesAdded_, added);
  if (result == RoundResult::Merged)
    lastMergeMs_.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(),
        std::memory_order_relaxed);
  if (listEntries > 0) listEntries_.store(listEntries, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  // A round that failed before it listed the remote knows nothing of the
  // inboxes: they keep what the last round saw, their ages growing.
  if (inboxes.empty() && result == RoundResult::Failed) return;
  // Inboxes no longer listed (deleted) go; the others keep their totals.
  for (auto it = inboxes_.begin(); it != inboxes_.end();)
    it = inboxes.count(it->first) ? std::next(it) : inboxes_.erase(it);
  for (const auto& [name, figures] : inboxes) inboxes_[name].figures = figures;
  for (const auto& [name, records] : merged) {
    const auto found = inboxes_.find(name);
    if (found != inboxes_.end()) found->second.recordsMerged += records;
  }
}

MergerSnapshot MergerCounters::snapshot(std::chrono::system_clock::time_point now) const {
  MergerSnapshot s;
  for (std::size_t i = 0; i < s.rounds.size(); ++i)
    s.rounds[i] = rounds_[i].load(std::memory_order_relaxed);
  s.roundDuration = roundDuration_.snapshot();
  s.addressesAdded = addressesAdded_.load(std::memory_order_relaxed);
  s.listPushRefusals = listPushRefusals_.load(std::memory_order_relaxed);
  s.lastMergeSeconds = static_cast<double>(lastMergeMs_.load(std::memory_order_relaxed)) / 1000.0;
  s.listEntries = listEntries_.load(std::memory_order_relaxed);
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  for (const auto& [name, inbox] : inboxes_) {
    const std::int64_t oldest = inbox.figures.oldestUnmergedTime;
    // A trap's clock ahead of the merger's shows no negative age.
    const double age = oldest == 0 ? 0.0 : std::max(0.0, nowSeconds - static_cast<double>(oldest));
    s.inboxes.push_back({name, age, inbox.recordsMerged, inbox.figures.unreadable});
  }
  return s;
}

}  // namespace ipsnare::metrics

// The notify protocol's messages: READY=1, STATUS=..., WATCHDOG=1 and
// EXTEND_TIMEOUT_USEC=.
#include "app/service_notifier.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "log/outside_text.hpp"

namespace ipsnare::app {
namespace {

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string_view socket, std::chrono::microseconds watchdog,
                                 const metrics::Counters& counters, trap::PendingQueue& queue)
    : channel_(socket), counters_(counters), queue_(queue) {
  // The service manager asks for a message at least every half interval;
  // waits that wake every quarter keep that with room for the work between
  // them.
  if (channel_.open() && watchdog.count() > 0)
    watchdogPeriod_ = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 4),
                               std::chrono::milliseconds(1));
}

std::chrono::milliseconds ServiceNotifier::alivePeriod() const {
  if (!channel_.open() || ready_.load(std::memory_order_relaxed)) return watchdogPeriod_;
  if (watchdogPeriod_.count() == 0) return kStartAlivePeriod;
  return std::min(watchdogPeriod_, kStartAlivePeriod);
}

std::string ServiceNotifier::statusText(std::uint64_t trapped, std::uint64_t addedSinceStart,
                                        std::size_t queued, const std::string& lastUpdate,
                                        std::size_t added, std::size_t listEntries) {
  return "Trapped " + grouped(trapped) + " connections since start, " + grouped(addedSinceStart) +
         " addresses added; " + grouped(queued) + " queued; " + "last update " + lastUpdate + ", " +
         grouped(added) + " added; list " + grouped(listEntries) + " entries";
}

std::string ServiceNotifier::outageText(const repo::RemoteOutage& outage, std::size_t waiting) {
  std::string reason = log::escapeControls(outage.failure.text);
  if (reason.size() > kStatusReasonBytes) {
    // Cut on a character's first byte, so the text stays UTF-8.
    std::size_t cut = kStatusReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason.resize(cut);
    reason += "...";
  }
  return "remote unavailable since " + log::formatLocalClock(outage.since, false) + ": " + reason +
         "; " + grouped(waiting) + (waiting == 1 ? " address" : " addresses") +
         " waiting; next try " + log::formatLocalClock(outage.nextTry, false);
}

std::size_t ServiceNotifier::waiting() {
  const auto stats = queue_.stats();
  return stats.waiting + stats.taken;
}

void ServiceNotifier::listening() {
  ready_.store(true, std::memory_order_relaxed);
  channel_.send("READY=1\nSTATUS=Trapping; " + grouped(waiting()) + " queued");
}

void ServiceNotifier::cloned() {
  channel_.send("STATUS=Trapping; " + grouped(waiting()) + " queued; the list is cloned");
}

void ServiceNotifier::remoteFailed(const repo::RemoteOutage& outage) {
  // The failed try put its records back: every address waits in the queue.
  channel_.send("STATUS=" + outageText(outage, queue_.stats().addresses));
}

void ServiceNotifier::alive() {
  // The budget that calls this decides when "alive" is due.
  const auto period = alivePeriod();
  if (period.count() == 0) return;
  if (ready_.load(std::memory_order_relaxed)) {
    channel_.send("WATCHDOG=1");
    return;
  }
  const auto extension =
      std::chrono::duration_cast<std::chrono::microseconds>(kStartExtension + 3 * period);
  std::string message = "EXTEND_TIMEOUT_USEC=" + std::to_string(extension.count());
  if (watchdogPeriod_.count() > 0) message += "\nWATCHDOG=1";
  channel_.send(message);
}

void ServiceNotifier::cycleDone(const repo::CycleOutcome& outcome) {
  if (!channel_.open()) return;
  // The counts /metrics shows, so that the two never disagree.
  if (outcome.failure) return;
  const std::string status = statusText(counters_.trapped(), counters_.addressesAdded(), waiting(),
                                        log::formatLocalClock(std::chrono::system_clock::now()),
                                        outcome.added, outcome.listEntries);
  channel_.send("STATUS=" + status);
}

}  // namespace ipsnare::app

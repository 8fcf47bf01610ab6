// The notify protocol's messages: READY=1, STATUS=..., WATCHDOG=1 and
// EXTEND_TIMEOUT_USEC=.
#include "app/service_notifier.hpp"

#include <algorithm>
#include <ctime>

#include "log/log.hpp"

namespace ipsnare::app {
namespace {

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Commas go in from the right, so the positions still to come do not shift: 1234567 gets one at
  // 4, then at 1. Three digits start at 0 and get none.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

std::string localClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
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

// Until READY=1 is sent, messages are due even without a watchdog, because the start timeout has
// to be extended; the shorter period then serves both needs. Afterwards the watchdog's alone
// counts, and zero means silence.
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

// Listening and the clone may finish in either order; whichever comes second sends READY=1. The
// inner block releases the mutex before readyWhenBoth, which locks it itself.
void ServiceNotifier::listening() {
  {
    std::lock_guard lock(mutex_);
    listening_ = true;
  }
  readyWhenBoth();
}

void ServiceNotifier::cloned() {
  {
    std::lock_guard lock(mutex_);
    cloned_ = true;
  }
  readyWhenBoth();
}

void ServiceNotifier::readyWhenBoth() {
  std::lock_guard lock(mutex_);
  // readySent_ makes the message a one-time one, even if either event is reported again.
  if (!listening_ || !cloned_ || readySent_) return;
  readySent_ = true;
  // From here on alive() stops extending the start timeout and sends only the watchdog's message.
  ready_.store(true, std::memory_order_relaxed);
  const auto stats = queue_.stats();
  channel_.send("READY=1\nSTATUS=Trapping; " + grouped(stats.waiting) + " queued");
}

void ServiceNotifier::alive() {
  // The budget that calls this decides when "alive" is due.
  const auto period = alivePeriod();
  if (period.count() == 0) return;
  if (ready_.load(std::memory_order_relaxed)) {
    channel_.send("WATCHDOG=1");
    return;
  }
  // Each message asks for more time than the gap to the next one: three periods on top of the
  // fixed extension, so that a late or dropped message does not end the start-up. The protocol
  // wants microseconds.
  const auto extension =
      std::chrono::duration_cast<std::chrono::microseconds>(kStartExtension + 3 * period);
  std::string message = "EXTEND_TIMEOUT_USEC=" + std::to_string(extension.count());
  // Start-up does not excuse the watchdog, so both assignments travel in one datagram, separated
  // by a newline.
  if (watchdogPeriod_.count() > 0) message += "\nWATCHDOG=1";
  channel_.send(message);
}

void ServiceNotifier::cycleDone(const repo::CycleOutcome& outcome) {
  // Without a channel nobody would read the status, so the counters and the queue are not asked
  // for it.
  if (!channel_.open()) return;
  // The counts /metrics shows, so that the two never disagree.
  const std::string status =
      statusText(counters_.trapped(), counters_.addressesAdded(), queue_.stats().waiting,
                 localClock(), outcome.added, outcome.listEntries);
  channel_.send("STATUS=" + status);
}

}  // namespace ipsnare::app

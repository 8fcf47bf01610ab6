// A fleet in steady state on one list: N traps (the application under test,
// the real binary) on one local smart-HTTP remote, each knocked from a new
// address every few seconds for a fixed time, with a shortened pause between
// looks. For each N: pushes landed and refused per minute, the 50th and
// 99th percentile of the time from the knock to the push that brought its
// address to the remote (measured on the server, by a post-receive hook),
// the largest queue journal (records trapped and not yet known to be on
// the remote), and the addresses lost, which must be 0. Runs only inside a
// network namespace of its own:
//
//   tests/netns-exec build/bench/fleet/fleet_bench [--traps=8,16,32,64]
//       [--seconds=180] [--pause-ms=10000] [--knock-ms=2000]
//       [--drain-seconds=60] [--pause-factor=4]
//       [--mode=branch|inbox] [--merger-interval-ms=10000]
//
// --mode=inbox runs the traps in inbox mode (each pushes to traps/t<i>) with
// one merger (ipsnare merge) writing the list a round every
// --merger-interval-ms; "refused" then counts the traps' refused inbox
// pushes, and the table adds the merger's rounds, the list pushes landed per
// round, and the trap's CPU (its own and its git children's) per push.
//
// --pause-factor is how far refused pushes may stretch a trap's pause (up
// to that many times --pause-ms); 1 keeps the pause fixed. After the
// knocking time the traps get up to --drain-seconds to land what they hold;
// an address still not on the remote then counts as later than every figure
// (so a 99th percentile shows "-" when more than 1% did not land), and as
// lost only when no journal holds it either.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/dns_responder.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/knock.hpp"
#include "fixtures/proc_status.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "traps_on_one_list.hpp"

namespace {

using namespace ipsnare;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::vector<int> traps{8, 16, 32, 64};
  int seconds = 180;
  int pauseMs = 10'000;
  int knockMs = 2'000;
  int drainSeconds = 60;
  int pauseFactor = 4;
  bool inbox = false;
  int mergerIntervalMs = 10'000;
};

bool takeFlag(const std::string& arg, const std::string& name, std::string& value) {
  if (arg.rfind(name + "=", 0) != 0) return false;
  value = arg.substr(name.size() + 1);
  return true;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (takeFlag(arg, "--traps", value)) {
      options.traps.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        options.traps.push_back(std::stoi(item));
    } else if (takeFlag(arg, "--seconds", value)) {
      options.seconds = std::stoi(value);
    } else if (takeFlag(arg, "--pause-ms", value)) {
      options.pauseMs = std::stoi(value);
    } else if (takeFlag(arg, "--knock-ms", value)) {
      options.knockMs = std::stoi(value);
    } else if (takeFlag(arg, "--drain-seconds", value)) {
      options.drainSeconds = std::stoi(value);
    } else if (takeFlag(arg, "--pause-factor", value)) {
      options.pauseFactor = std::stoi(value);
    } else if (takeFlag(arg, "--mode", value)) {
      options.inbox = value == "inbox";
    } else if (takeFlag(arg, "--merger-interval-ms", value)) {
      options.mergerIntervalMs = std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return options;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Peers come from 198.18.0.0/15, all of it local on lo; .0 and .255 are
// left out.
constexpr std::uint32_t kPeerBase = 0xC6120000u;  // 198.18.0.0
constexpr std::uint32_t kPeerCount = 254u * 510u;

std::uint32_t peer(std::uint32_t index) {
  return kPeerBase + ((index / 254u + 1u) << 8) + index % 254u + 1u;
}

// The lines of a trap's queue journal: every segment ("queue.journal.<n>",
// and "queue.journal" from an older release) in its working directory.
std::vector<std::string> journalLines(const std::string& workDir) {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(workDir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("queue.journal", 0) != 0) continue;
    for (auto& line : fixtures::splitLines(fixtures::readFile(entry.path().string())))
      if (!line.empty() && line[0] != '#') lines.push_back(std::move(line));
  }
  return lines;
}

// The addresses in a trap's queue journal: the second field of each record.
std::vector<std::string> journalAddresses(const std::string& workDir) {
  std::vector<std::string> addresses;
  for (const auto& line : journalLines(workDir)) {
    const auto first = line.find(' ');
    if (first == std::string::npos) continue;
    const auto second = line.find(' ', first + 1);
    addresses.push_back(line.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  }
  return addresses;
}

// Every push that reached the list's branch: when the server took it, and
// the new tip.
void installLandingHook(const std::string& bare, const std::string& landedLog) {
  const std::string hook = bare + "/hooks/post-receive";
  fixtures::writeFile(hook,
                      "#!/bin/sh\nwhile read old new ref; do [ \"$ref\" = refs/heads/main ] && "
                      "echo \"$(date +%s%N) $new\" >> " +
                          fixtures::shellQuote(landedLog) + "; done; exit 0\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

struct Knock {
  std::string address;
  int trap;
  std::int64_t atNs;
};

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

std::string seconds(double value) {
  if (std::isnan(value)) return "n/a";
  if (std::isinf(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

struct Row {
  int traps = 0;
  std::size_t knocked = 0, knockFailed = 0;
  double landedPerMinute = 0, refusedPerMinute = 0, attemptsPerMinute = 0;
  std::size_t cycles = 0, deferred = 0;
  double p50 = 0, p99 = 0, worstTrapP99 = 0;
  std::size_t maxJournal = 0, maxJournalAll = 0;
  std::size_t notLanded = 0, lost = 0, duplicates = 0, ended = 0;
  double drainSeconds = 0;
  // Inbox mode.
  std::size_t mergerRounds = 0, mergingRounds = 0;
  double listPushesPerRound = 0;  // per round that merged records
  double trapCpuPerPush = 0;      // seconds
  double newPerMinute = 0;        // addresses new to the list, fleet-wide
};

Row runFleet(const Options& options, int traps) {
  Row row;
  row.traps = traps;
  bench::TrapsOnOneList list(traps);
  const std::string landedLog = list.tmp() / "landed.log";
  installLandingHook(list.bare(), landedLog);
  const std::vector<std::string> trapArgs = {"--update-pause-factor=" +
                                             std::to_string(options.pauseFactor)};
  for (int t = 0; t < traps; ++t) list.start(t, options.pauseMs, trapArgs, options.inbox);

  // Every trap has its clone before the knocking starts.
  for (int t = 0; t < traps; ++t)
    if (!list.waitReady(t, 120s)) {
      std::fprintf(stderr, "trap %d not ready:\n%s\n", t,
                   fixtures::readFile(list.errPath(t)).c_str());
      std::exit(1);
    }
  if (options.inbox) list.startMerger(options.mergerIntervalMs);

  std::mutex mutex;
  std::vector<Knock> knocks;
  std::atomic<std::uint32_t> nextPeer{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> maxJournal{0}, maxJournalAll{0};
  std::atomic<bool> sampling{true};

  const std::int64_t knockStartNs = nowNs();
  const auto knockEnd = SteadyClock::now() + std::chrono::seconds(options.seconds);
  std::thread sampler([&] {
    while (sampling.load()) {
      std::size_t all = 0;
      for (int t = 0; t < traps; ++t) {
        const std::size_t records = journalLines(list.workDir(t)).size();
        all += records;
        if (records > maxJournal.load()) maxJournal.store(records);
      }
      if (all > maxJournalAll.load()) maxJournalAll.store(all);
      std::this_thread::sleep_for(1s);
    }
  });
  {
    std::vector<std::jthread> knockers;
    for (int t = 0; t < traps; ++t)
      knockers.emplace_back([&, t] {
        // Spread over the knock period, so the traps are not knocked in step.
        auto next = SteadyClock::now() + std::chrono::milliseconds(options.knockMs) * t / traps;
        for (;;) {
          std::this_thread::sleep_until(next);
          if (SteadyClock::now() >= knockEnd) return;
          const std::uint32_t index = nextPeer.fetch_add(1);
          if (index >= kPeerCount) return;
          const std::uint32_t address = peer(index);
          const std::int64_t at = nowNs();
          if (fixtures::knock(address, static_cast<std::uint16_t>(list.port(t))) !=
              fixtures::Knock::NotConnected) {
            std::lock_guard lock(mutex);
            knocks.push_back({fixtures::ipv4Text(address), t, at});
          } else {
            failed.fetch_add(1);
          }
          next += std::chrono::milliseconds(options.knockMs);
        }
      });
  }
  const std::int64_t knockEndNs = nowNs();
  const double minutes = static_cast<double>(knockEndNs - knockStartNs) / 60e9;

  // What the traps did while they were knocked.
  std::size_t attempts = 0, refused = 0;
  for (int t = 0; t < traps; ++t) {
    attempts += fixtures::countText(list.errPath(t), "Pushing the changes");
    refused += fixtures::countText(list.errPath(t), "Push rejected, retrying the update");
    refused += fixtures::countText(list.errPath(t), "The inbox moved under this trap");
    row.deferred += fixtures::countText(list.errPath(t), "Inbox update failed");
    const std::size_t gaveUp = fixtures::countText(list.errPath(t), "Push still rejected after");
    refused += gaveUp;
    row.deferred += gaveUp;
    row.cycles += fixtures::countText(list.errPath(t), "Updating the blacklist") +
                  fixtures::countText(list.errPath(t), "Updating the inbox");
  }
  // The merger's rounds, and those that merged records (each pushes the
  // list once when it lands).
  const std::size_t roundsInWindow =
      options.inbox ? fixtures::countText(list.mergerErrPath(), "Merging the inboxes") : 0;
  const std::size_t mergingRounds =
      options.inbox ? fixtures::countText(list.mergerErrPath(), "Merged ") : 0;
  std::size_t landedInWindow = 0;
  for (const auto& line : fixtures::splitLines(fixtures::readFile(landedLog))) {
    const std::int64_t at = std::stoll(line.substr(0, line.find(' ')));
    landedInWindow += at >= knockStartNs && at <= knockEndNs;
  }

  // Then time to land what they hold.
  std::set<std::string> mustLand;
  for (const auto& k : knocks) mustLand.insert(k.address);
  const auto drainStart = SteadyClock::now();
  for (;;) {
    const auto listed = list.listed();
    if (std::includes(listed.begin(), listed.end(), mustLand.begin(), mustLand.end())) break;
    if (SteadyClock::now() - drainStart > std::chrono::seconds(options.drainSeconds)) break;
    std::this_thread::sleep_for(1s);
  }
  row.drainSeconds = std::chrono::duration<double>(SteadyClock::now() - drainStart).count();
  sampling.store(false);
  sampler.join();

  // The traps' CPU, their git children's included, per push that landed.
  double trapCpu = 0;
  std::size_t trapPushes = 0;
  for (int t = 0; t < traps; ++t) {
    trapCpu += fixtures::procCpuSeconds(list.process(t).pid());
    trapPushes += fixtures::countText(list.errPath(t), "Update complete");
  }
  row.trapCpuPerPush = trapPushes ? trapCpu / static_cast<double>(trapPushes) : 0;
  if (options.inbox && list.merger() &&
      list.merger()->waitExit(std::chrono::milliseconds(0)).has_value())
    std::fprintf(stderr, "the merger ended:\n%s\n",
                 fixtures::readFile(list.mergerErrPath()).c_str());

  std::set<std::string> journaled;
  for (int t = 0; t < traps; ++t) {
    for (auto& a : journalAddresses(list.workDir(t))) journaled.insert(a);
    if (list.process(t).waitExit(0ms).has_value()) {
      ++row.ended;
      std::fprintf(stderr, "trap %d ended:\n%s\n", t, fixtures::readFile(list.errPath(t)).c_str());
    }
  }
  list.stop();

  // Which push brought each address: the commit whose report names it
  // (the oldest, should two), and when the server took that commit.
  std::map<std::string, std::int64_t> landedAt;  // tip -> time
  for (const auto& line : fixtures::splitLines(fixtures::readFile(landedLog))) {
    const auto space = line.find(' ');
    landedAt.emplace(line.substr(space + 1), std::stoll(line.substr(0, space)));
  }
  std::map<std::string, std::string> commitOf;
  std::map<std::string, int> reports;
  std::string commit;
  for (const auto& line :
       fixtures::splitLines(fixtures::gitOutput(list.bare(), "log --format=@%H%n%B main"))) {
    if (!line.empty() && line[0] == '@') {
      commit = line.substr(1);
      continue;
    }
    if (line.rfind("198.18.", 0) != 0) continue;
    const std::string address = line.substr(0, line.find(' '));
    commitOf[address] = commit;  // newest first: the last one seen is the oldest
    ++reports[address];
  }
  for (const auto& [address, count] : reports) row.duplicates += count > 1;
  const auto listed = list.listed();

  std::vector<double> latencies;
  std::map<int, std::vector<double>> perTrap;
  for (const auto& k : knocks) {
    double latency = std::numeric_limits<double>::infinity();
    const auto c = commitOf.find(k.address);
    if (c != commitOf.end()) {
      const auto at = landedAt.find(c->second);
      if (at != landedAt.end()) latency = static_cast<double>(at->second - k.atNs) / 1e9;
    }
    if (listed.count(k.address) == 0) {
      ++row.notLanded;
      latency = std::numeric_limits<double>::infinity();
      if (journaled.count(k.address) == 0) ++row.lost;
    }
    latencies.push_back(latency);
    perTrap[k.trap].push_back(latency);
  }
  row.knocked = knocks.size();
  row.knockFailed = failed.load();
  row.landedPerMinute = static_cast<double>(landedInWindow) / minutes;
  row.refusedPerMinute = static_cast<double>(refused) / minutes;
  row.attemptsPerMinute = static_cast<double>(attempts) / minutes;
  row.p50 = percentile(latencies, 0.50);
  row.p99 = percentile(latencies, 0.99);
  for (const auto& [t, values] : perTrap)
    row.worstTrapP99 = std::max(row.worstTrapP99, percentile(values, 0.99));
  row.mergerRounds = roundsInWindow;
  row.mergingRounds = mergingRounds;
  row.listPushesPerRound =
      mergingRounds ? static_cast<double>(landedInWindow) / static_cast<double>(mergingRounds) : 0;
  // Every knock is a new address: what reached the list, per minute of
  // knocking.
  row.newPerMinute = static_cast<double>(row.knocked - row.notLanded) / minutes;
  row.maxJournal = maxJournal.load();
  row.maxJournalAll = maxJournalAll.load();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const auto benchNamespace = bench::BenchNamespace::prepare(argv[0], {"198.18.0.1/15"});
  if (!benchNamespace) return 2;
  std::printf(
      "%d s of knocks, one new address per trap every %d ms; pause %d ms, stretched up to "
      "x%d after a refused push; up to %d s to drain\n",
      options.seconds, options.knockMs, options.pauseMs, options.pauseFactor, options.drainSeconds);
  if (options.inbox)
    std::printf("inbox mode: each trap pushes to its own inbox, one merger, a round every %d ms\n",
                options.mergerIntervalMs);
  std::printf("%5s %7s %9s %9s %9s %6s %8s %7s %7s %9s %8s %8s %9s %5s %5s %5s\n", "traps",
              "knocked", "landed/m", "refused/m", "pushes/m", "cycles", "deferred", "p50 s",
              "p99 s", "worst p99", "journal", "journals", "unlanded", "lost", "dup", "ended");
  std::fflush(stdout);
  for (const int traps : options.traps) {
    const Row r = runFleet(options, traps);
    std::printf("%5d %7zu %9.1f %9.1f %9.1f %6zu %8zu %7s %7s %9s %8zu %8zu %9zu %5zu %5zu %5zu\n",
                r.traps, r.knocked, r.landedPerMinute, r.refusedPerMinute, r.attemptsPerMinute,
                r.cycles, r.deferred, seconds(r.p50).c_str(), seconds(r.p99).c_str(),
                seconds(r.worstTrapP99).c_str(), r.maxJournal, r.maxJournalAll, r.notLanded, r.lost,
                r.duplicates, r.ended);
    std::printf("      trap CPU %.0f ms per push; %.1f addresses new to the list per minute\n",
                r.trapCpuPerPush * 1000, r.newPerMinute);
    if (options.inbox)
      std::printf(
          "      merger: %zu rounds, %zu of them merged records: %.2f list pushes landed per "
          "merging round\n",
          r.mergerRounds, r.mergingRounds, r.listPushesPerRound);
    if (r.knockFailed > 0) std::printf("      (%zu knocks not taken)\n", r.knockFailed);
    std::fflush(stdout);
  }
  return 0;
}

// The update cycle. The list is shared by many traps, so a push refused
// because the remote branch moved since the pull is ordinary: the cycle then
// waits a random back-off and rebuilds its commit on the new remote tip, for
// as long as its push budget allows; after that its records wait in the
// queue for the next cycle. Nothing the cycle took is dropped.
#include "repo/update_cycle.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "blacklist/blacklist.hpp"
#include "log/log.hpp"
#include "repo/fatal_error.hpp"

namespace ipsnare::repo {

namespace {

using log::LogLevel;

std::string readVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The records a cycle took, with the lookups made for them so far: a retried
// attempt reuses them instead of asking the resolvers again.
struct TakenRecords {
  std::vector<trap::QueueAddr> records;
  std::vector<std::optional<AddressFacts>> facts;
};

// The list as committed at the tip of the local branch.
struct ListAtTip {
  git_oid base;
  blacklist::structuredBlacklist entries;
};

ListAtTip readList(const Cycle& cycle) {
  cycle.events.alive();
  log::logMessage(LogLevel::Debug, "Reading the file");
  const UpdateSettings& s = cycle.settings;
  okOrFatal(cycle.workingCopy.checkListPath());
  const git_oid base = valueOrFatal(git::localBranchTip(cycle.repo, s.branch));
  const std::string content =
      valueOrFatal(git::readFileAtCommit(cycle.repo, base, s.repoFile,
                                                                     blacklist::kMaxListFileBytes));
  return {base, valueOrFatal(blacklist::decodeBlacklist(s.repoFile, content))};
}

TakenRecords takeRecords(trap::PendingQueue& queue) {
  TakenRecords taken;
  taken.records = queue.takeQueue();
  taken.facts.resize(taken.records.size());
  return taken;
}

// Appends every taken address that no entry covers, in arrival order;
// answers the indexes of the added records.
std::vector<std::size_t> mergeRecords(blacklist::structuredBlacklist& entries,
                                      const std::vector<trap::QueueAddr>& records) {
  blacklist::BlacklistIndex index(entries);
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (valueOrFatal(blacklist::isListed(index, records[i].IP))) continue;
    std::string text = records[i].IP.toString();
    index.append(text);
    entries.push_back(std::move(text));
    added.push_back(i);
  }
  return added;
}

// Looks up, in one batch, the added records that no earlier attempt looked up.
void lookUpMissingFacts(const Enrichment& enrichment, TakenRecords& taken,
                        const std::vector<std::size_t>& added) {
  std::vector<std::size_t> missing;
  std::vector<net::IpAddress> addresses;
  for (const std::size_t i : added) {
    if (taken.facts[i]) continue;
    missing.push_back(i);
    addresses.push_back(taken.records[i].IP);
  }
  auto budget = budget::CycleBudget::unbounded();
  auto found = lookupAddressFacts(enrichment, addresses, budget);
  for (std::size_t k = 0; k < missing.size(); ++k) taken.facts[missing[k]] = std::move(found[k]);
}

// The commit message (header and report lines) and the per-day log text.
struct Reports {
  std::string message;
  std::string dayLog;
};

Reports buildReports(const TakenRecords& taken, const std::vector<std::size_t>& added) {
  Reports reports;
  reports.message =
      log::formatMessage("Add %d new addresses\n-------------------------------\n", added.size());
  for (const std::size_t i : added) {
    reports.message += commitReportLine(taken.records[i], *taken.facts[i]);
    reports.dayLog += dayLogReportLine(taken.records[i], *taken.facts[i]);
  }
  return reports;
}

// The day's report lines, when REPO_LOG_DIR is set.
void writeDayLog(const Cycle& cycle, const std::string& logDir, const std::string& text) {
  if (logDir.empty()) return;
  const std::string staged =
      valueOrFatal(cycle.workingCopy.appendDayLog(logDir, localToday(), text));
  okOrFatal(git::stagePath(cycle.repo, staged));
}

// Writes the list and the day's lines, stages and commits them.
void buildCommit(const Cycle& cycle, const blacklist::structuredBlacklist& entries,
                 TakenRecords& taken, const std::vector<std::size_t>& added) {
  log::logFormatted(LogLevel::Info, "Added %d new addresses", added.size());
  lookUpMissingFacts(cycle.enrichment, taken, added);
  cycle.events.alive();
  const Reports reports = buildReports(taken, added);

  const std::string bytes =
      valueOrFatal(blacklist::encodeBlacklist(cycle.settings.repoFile, entries));
  // Read afresh by each cycle that adds addresses, and refused before
  // anything is written when it could lead out of the working copy.
  const std::string logDir = readVariable("REPO_LOG_DIR");
  if (!logDir.empty()) okOrFatal(checkLogDir(logDir));
  log::logMessage(LogLevel::Debug, "Writing to file");
  okOrFatal(cycle.workingCopy.writeList(bytes));
  writeDayLog(cycle, logDir, reports.dayLog);

  cycle.events.alive();
  log::logMessage(LogLevel::Debug, "Committing the changes");
  okOrFatal(git::stagePath(cycle.repo, cycle.workingCopy.listPath()));
  valueOrFatal(
      git::commitAll(cycle.repo, cycle.settings.branch, reports.message, kRobotName, kRobotEmail));
}

// Pushes the commit built on `base`. Answers nothing once pushed. A refusal
// answers the rejection text; whether the branch moved is found out later.
// Any other failure ends the process.
std::optional<std::string> pushCommit(const Cycle& cycle) {
  const UpdateSettings& s = cycle.settings;
  cycle.events.alive();
  log::logMessage(LogLevel::Debug, "Pushing the changes");
  auto pushed = git::push(cycle.origin, s.branch, s.remote.credentials);
  if (pushed.outcome == git::PushOutcome::Pushed) return std::nullopt;
  if (pushed.outcome == git::PushOutcome::Failed) raiseFatal(pushed.message);
  return std::move(pushed.message);
}

// The growing, jittered pause between two attempts, so that traps that
// collided do not collide again in lock step.
class BackOff {
 public:
  explicit BackOff(const PushPolicy& policy)
      : policy_(policy), random_(std::random_device{}()) {}

  std::chrono::milliseconds next() {
    auto ceiling = policy_.firstBackOff;
    for (int i = 0; i < rounds_ && ceiling < policy_.maxBackOff; ++i) ceiling *= 2;
    ceiling = std::min(ceiling, policy_.maxBackOff);
    ++rounds_;
    std::uniform_int_distribution<long long> pick(ceiling.count() / 2, ceiling.count());
    return std::chrono::milliseconds(pick(random_));
  }

 private:
  const PushPolicy& policy_;
  std::minstd_rand random_;
  int rounds_ = 0;
};

}  // namespace

void sleepFor(std::chrono::milliseconds pause, std::stop_token stop, TaskEvents& events) {
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  const auto period = events.alivePeriod();
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    events.alive();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end || stop.stop_requested()) return;
    auto next = end;
    if (period.count() > 0) next = std::min(end, now + period);
    wakeUp.wait_until(lock, stop, next, [] { return false; });
  }
}

namespace {

// After a refused push: waits the back-off, fetches, and answers the new
// remote tip to rebuild on, with the working copy already moved there.
// A refusal while the remote tip is still the commit this attempt built on
// is no moved branch (a declining hook): it ends the process like any other
// push failure. Answers nothing when the budget does not allow another
// attempt.
std::optional<git_oid> prepareRetry(const Cycle& cycle, const git_oid& base,
                                    const std::string& rejection, BackOff& backOff,
                                    std::chrono::steady_clock::time_point deadline) {
  const auto wait = backOff.next();
  const bool lastChance = std::chrono::steady_clock::now() + wait >= deadline;
  if (!lastChance) sleepFor(wait, cycle.stop, cycle.events);
  const UpdateSettings& s = cycle.settings;
  const git_oid remoteTip = valueOrFatal(git::fetchRemoteTip(cycle.repo, cycle.origin, s.branch,
                                                             s.remote.credentials));
  if (git_oid_equal(&remoteTip, &base)) raiseFatal(rejection);
  // Nothing of ours is on the remote tip, so the local commit, the list file
  // and the day's log file all go back to it, for a rebuild now or for the
  // next cycle.
  okOrFatal(git::resetHard(cycle.repo, remoteTip));
  if (lastChance || cycle.stop.stop_requested()) return std::nullopt;
  return remoteTip;
}

// Keeps the working copy's object store bounded. A failure costs disk only,
// not addresses, so it is warned about and the cycle is done.
void compactWorkingCopy(const Cycle& cycle) {
  cycle.events.alive();
  const auto outcome = git::compactObjectStore(cycle.repo, cycle.options.compaction);
  if (!outcome) {
    log::logFormatted(LogLevel::Warning, "Compacting the working copy failed: %s",
                      outcome.error());
    return;
  }
  if (outcome->compacted)
    log::logFormatted(LogLevel::Debug,
                      "Compacted the working copy: %d objects packed, %d loose objects and %d "
                      "packs removed",
                      outcome->objectsPacked, outcome->looseRemoved, outcome->packsRemoved);
}

}  // namespace

UpdateSettings UpdateSettings::fromEnvironment() {
  UpdateSettings s;
  s.url = readVariable("GIT_REPO");
  const std::string user = readVariable("GIT_USER");
  const std::string password = readVariable("GIT_PASS");
  s.branch = readVariable("GIT_BRANCH");
  s.repoFile = readVariable("REPO_FILE");
  // Scrubbed as well as unset: unsetenv alone leaves the bytes where the
  // environment came from (and in /proc/<pid>/environ).
  if (char* value = std::getenv("GIT_PASS")) ::explicit_bzero(value, std::strlen(value));
  ::unsetenv("GIT_PASS");
  s.remote = remoteAccess(s.url, user, password);
  return s;
}

CycleOutcome update(const Cycle& cycle) {
  const UpdateSettings& s = cycle.settings;
  log::logMessage(LogLevel::Info, "Updating the blacklist");
  log::logFormatted(LogLevel::Debug, "Branch: %s, File: %s", s.branch, s.repoFile);
  log::logMessage(LogLevel::Debug, "Pulling the repository");
  cycle.events.alive();
  okOrFatal(git::pull(cycle.repo, cycle.origin, s.branch, s.remote.credentials));

  CycleOutcome outcome;
  TakenRecords taken;
  BackOff backOff(cycle.options.push);
  const auto deadline = std::chrono::steady_clock::now() + cycle.options.push.budget;
  for (int attempt = 1;; ++attempt) {
    ListAtTip list = readList(cycle);
    // Only now: a cycle that fails before this point leaves the queue alone.
    if (attempt == 1) taken = takeRecords(cycle.queue);
    outcome.taken = taken.records.size();

    const auto added = mergeRecords(list.entries, taken.records);
    outcome.listEntries = list.entries.size();
    if (added.empty()) {
      log::logMessage(LogLevel::Info, "No new addresses to add");
      cycle.queue.acknowledgeTake();
      compactWorkingCopy(cycle);
      return outcome;
    }
    buildCommit(cycle, list.entries, taken, added);
    const auto rejection = pushCommit(cycle);
    if (!rejection) {
      outcome.added = added.size();
      break;
    }
    if (!prepareRetry(cycle, list.base, *rejection, backOff, deadline)) {
      log::logFormatted(LogLevel::Warning,
                        "Push still rejected after %d attempts, keeping %d addresses for the next "
                        "update",
                        attempt, taken.records.size());
      cycle.queue.putBack(std::move(taken.records));
      outcome.deferred = true;
      compactWorkingCopy(cycle);
      return outcome;
    }
    log::logFormatted(LogLevel::Warning, "Push rejected, retrying the update (attempt %d)",
                      attempt + 1);
  }
  cycle.queue.acknowledgeTake();
  log::logMessage(LogLevel::Info, "Update complete");
  compactWorkingCopy(cycle);
  return outcome;
}

}  // namespace ipsnare::repo

// The update cycle. The list is shared by many traps, so a push refused
// because the remote branch moved since the pull is ordinary: the cycle
// then rebuilds its commit on the new remote tip (up to kMaxPushAttempts
// pushes) instead of dropping the addresses it took from the queue.
#include "repo/update_cycle.hpp"

#include <cstdlib>
#include <optional>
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
  log::logMessage(LogLevel::Debug, "Reading the file");
  const UpdateSettings& s = cycle.settings;
  okOrFatal(cycle.workingCopy.checkListPath());
  const git_oid base = valueOrFatal(git::localBranchTip(cycle.repo, s.branch));
  const std::string content =
      valueOrFatal(git::readFileAtCommit(cycle.repo, base, s.repoFile, kMaxListFileBytes));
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
  auto found = lookupAddressFacts(enrichment, addresses);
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

  log::logMessage(LogLevel::Debug, "Committing the changes");
  okOrFatal(git::stagePath(cycle.repo, cycle.workingCopy.listPath()));
  valueOrFatal(
      git::commitAll(cycle.repo, cycle.settings.branch, reports.message, kRobotName, kRobotEmail));
}

// Pushes the commit built on `base`. Answers true once pushed; false when the
// remote branch moved, after the working copy went back to the new remote
// tip for the next attempt. Anything else ends the process.
bool pushOrRebase(const Cycle& cycle, const git_oid& base, int attempt) {
  const UpdateSettings& s = cycle.settings;
  log::logMessage(LogLevel::Debug, "Pushing the changes");
  const auto pushed = git::push(cycle.repo, s.branch, s.credentials);
  if (pushed.outcome == git::PushOutcome::Pushed) return true;
  if (pushed.outcome == git::PushOutcome::Failed || attempt >= kMaxPushAttempts)
    raiseFatal(pushed.message);

  // A rejection is only a moved branch when the remote tip is no longer the
  // commit this attempt built on; anything else (a declining hook) ends the
  // process like any other push failure.
  const git_oid remoteTip = valueOrFatal(git::fetchRemoteTip(cycle.repo, s.branch, s.credentials));
  if (git_oid_equal(&remoteTip, &base)) raiseFatal(pushed.message);
  log::logFormatted(LogLevel::Warning, "Push rejected, retrying the update (attempt %d of %d)",
                    attempt + 1, kMaxPushAttempts);
  // Nothing of ours is on the remote tip, so the local commit, the list file
  // and the day's log file all go back to it before the rebuild.
  okOrFatal(git::resetHard(cycle.repo, remoteTip));
  return false;
}

}  // namespace

UpdateSettings UpdateSettings::fromEnvironment() {
  UpdateSettings s;
  s.url = readVariable("GIT_REPO");
  s.credentials.user = readVariable("GIT_USER");
  s.credentials.password = readVariable("GIT_PASS");
  s.branch = readVariable("GIT_BRANCH");
  s.repoFile = readVariable("REPO_FILE");
  return s;
}

CycleOutcome update(const Cycle& cycle) {
  const UpdateSettings& s = cycle.settings;
  log::logMessage(LogLevel::Info, "Updating the blacklist");
  log::logFormatted(LogLevel::Debug, "Branch: %s, File: %s", s.branch, s.repoFile);
  log::logMessage(LogLevel::Debug, "Pulling the repository");
  okOrFatal(git::pull(cycle.repo, s.branch, s.credentials));

  CycleOutcome outcome;
  TakenRecords taken;
  for (int attempt = 1;; ++attempt) {
    ListAtTip list = readList(cycle);
    // Only now: a cycle that fails before this point leaves the queue alone.
    if (attempt == 1) taken = takeRecords(cycle.queue);
    outcome.taken = taken.records.size();

    const auto added = mergeRecords(list.entries, taken.records);
    outcome.listEntries = list.entries.size();
    if (added.empty()) {
      log::logMessage(LogLevel::Info, "No new addresses to add");
      return outcome;
    }
    buildCommit(cycle, list.entries, taken, added);
    if (pushOrRebase(cycle, list.base, attempt)) {
      outcome.added = added.size();
      break;
    }
  }
  log::logMessage(LogLevel::Info, "Update complete");
  return outcome;
}

}  // namespace ipsnare::repo

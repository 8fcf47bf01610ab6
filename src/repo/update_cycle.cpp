// The update cycle. The list is shared by many traps, so a push refused
// because the remote branch moved since the pull is ordinary: the cycle
// then rebuilds its commit on the new remote tip (up to kMaxPushAttempts
// pushes) instead of dropping the addresses it took from the queue.
#include "repo/update_cycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "blacklist/blacklist.hpp"
#include "log/log.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"
#include "repo/address_report.hpp"
#include "repo/day_log.hpp"
#include "repo/fatal_error.hpp"
#include "repo/update_task.hpp"
#include "trap/queue.hpp"

namespace ipsnare::repo {

namespace {

using log::LogLevel;

constexpr const char* kWorkingCopy = "repo/";

// The records a cycle took, with the lookups made for them so far: a retried
// attempt reuses them instead of asking the resolvers again.
struct TakenRecords {
  std::vector<trap::QueueAddr> records;
  std::vector<std::optional<AddressFacts>> facts;
};

// Replaces the file's whole content; a new file gets 0644.
void writeListFile(const std::string& path, const std::string& bytes) {
  sys::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) raiseFatal(sys::callFailure("open", path, errno));
  if (int err = sys::writeAll(file.get(), bytes); err != 0)
    raiseFatal(sys::callFailure("write", path, err));
  if (::close(file.release()) != 0) raiseFatal(sys::callFailure("close", path, errno));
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

}  // namespace

void update(git_repository* repo, const std::string& branch, const git::Credentials& credentials,
            const std::string& repoFile) {
  log::logMessage(LogLevel::Info, "Updating the blacklist");
  log::logFormatted(LogLevel::Debug, "Branch: %s, File: %s", branch, repoFile);
  log::logMessage(LogLevel::Debug, "Pulling the repository");
  okOrFatal(git::pull(repo, branch, credentials));

  TakenRecords taken;
  for (int attempt = 1;; ++attempt) {
    log::logMessage(LogLevel::Debug, "Reading the file");
    const git_oid base = valueOrFatal(git::localBranchTip(repo, branch));
    const std::string content = valueOrFatal(git::readFileAtCommit(repo, base, repoFile));
    auto entries = valueOrFatal(blacklist::decodeBlacklist(repoFile, content));

    if (attempt == 1) {
      // Only now: a cycle that fails before this point leaves the queue alone.
      taken.records = trap::takeQueue();
      taken.facts.resize(taken.records.size());
    }

    const auto added = mergeRecords(entries, taken.records);
    if (added.empty()) {
      log::logMessage(LogLevel::Info, "No new addresses to add");
      return;
    }
    log::logFormatted(LogLevel::Info, "Added %d new addresses", added.size());

    std::string message =
        log::formatMessage("Add %d new addresses\n-------------------------------\n", added.size());
    std::string dayLogText;
    for (const std::size_t i : added) {
      auto& facts = taken.facts[i];
      if (!facts) facts = lookupAddressFacts(taken.records[i].IP);
      message += commitReportLine(taken.records[i], *facts);
      dayLogText += dayLogReportLine(taken.records[i], *facts);
    }

    const std::string bytes = valueOrFatal(blacklist::encodeBlacklist(repoFile, entries));
    log::logMessage(LogLevel::Debug, "Writing to file");
    writeListFile(kWorkingCopy + repoFile, bytes);
    appendDayLog(repo, dayLogText);

    log::logMessage(LogLevel::Debug, "Committing the changes");
    okOrFatal(git::stagePath(repo, repoFile));
    valueOrFatal(git::commitAll(repo, message, kRobotName, kRobotEmail));

    log::logMessage(LogLevel::Debug, "Pushing the changes");
    testing::runBeforePushHook();
    const auto pushed = git::push(repo, branch, credentials);
    if (pushed.outcome == git::PushOutcome::Pushed) break;
    if (pushed.outcome == git::PushOutcome::Failed || attempt >= kMaxPushAttempts)
      raiseFatal(pushed.message);

    // A rejection is only a moved branch when the remote tip is no longer
    // the commit this attempt built on; anything else (a declining hook)
    // ends the process like any other push failure.
    const git_oid remoteTip = valueOrFatal(git::fetchRemoteTip(repo, branch, credentials));
    if (git_oid_equal(&remoteTip, &base)) raiseFatal(pushed.message);
    log::logFormatted(LogLevel::Warning, "Push rejected, retrying the update (attempt %d of %d)",
                      attempt + 1, kMaxPushAttempts);
    // Nothing of ours is on the remote tip, so the local commit, the list
    // file and the day's log file all go back to it before the rebuild.
    okOrFatal(git::resetHard(repo, remoteTip));
  }
  log::logMessage(LogLevel::Info, "Update complete");
}

}  // namespace ipsnare::repo

// A merger round.
#include "merger/merge_round.hpp"

#include <algorithm>

#include "inbox/inbox_name.hpp"
#include "log/log.hpp"
#include "repo/git_failure_text.hpp"

namespace ipsnare::merger {

namespace {

using log::LogLevel;
using metrics::RoundResult;

// Runs one merger round against the remote. runRound lists the branches, fetches what moved, reads
// the inboxes past their bookkeeping, has mergeIntoList build a list commit and pushes that
// together with a new bookkeeping commit. A refused push repeats the work from a fresh listing, up
// to the attempt limit, while other failures end the round. Attempt carries the bookkeeping from
// before and after the merge, and keepInboxesBounded runs only once the latter holds on the
// remote, because it resets and deletes inboxes by it.
std::int64_t unixSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// A failed git step, as the operator reads it.
RoundReport failed(RoundReport report, const ListContext& list, const git::GitError& error) {
  // The report comes in by value and goes back with what earlier steps filled in, such as the
  // refusals; only a settings mistake replaces git's own message with the described text.
  const repo::OperatorText text = repo::describeGitFailure(error, list.settings);
  report.result = RoundResult::Failed;
  report.failure = text.settingsMistake ? text.text : error.message;
  report.settingsMistake = text.settingsMistake;
  return report;
}

// What one attempt read and would push.
struct Attempt {
  // If both are equal and the list got no commit, the round has nothing to push.
  Bookkeeping before;
  Bookkeeping after;
  RoundRead read;
  std::vector<trap::QueueAddr> records;
  std::map<std::string, std::uint64_t> merged;  // records per inbox
};

// The bookkeeping once the records read are on the list: each inbox read
// moves to the newest commit read; inboxes the remote no longer has go.
Bookkeeping advanced(const Bookkeeping& before, const RemoteState& remote, const RoundRead& read,
                     std::int64_t now) {
  Bookkeeping after;
  // Starting from the listing rather than from `before` is what drops the inboxes the remote no
  // longer has.
  for (const git::RemoteRef& inbox : remote.inboxes) {
    const auto kept = before.find(inbox.name);
    if (kept != before.end()) after.emplace(inbox.name, kept->second);
  }
  for (const InboxRead& inbox : read.inboxes) {
    // An inbox that could not be read keeps its old entry, so the next round starts from the same
    // place and no record is passed over.
    if (!inbox.unreadable.empty() || inbox.readUpTo.empty()) continue;
    MergedInbox& merged = after[inbox.name];
    // A new inbox has just got an entry with an empty commit, so it goes on. An unchanged one must
    // keep its `since`: that is the clock of its silence, and touching it would also force a
    // bookkeeping push every round.
    if (merged.commit == inbox.readUpTo) continue;
    merged.commit = inbox.readUpTo;
    // With 990 commits counted and 15 more read this becomes 1005, past the default limit of 1000,
    // so the inbox is reset once its tip is merged.
    merged.sinceReset += inbox.commits;
    merged.since = now;
  }
  return after;
}

// Leaves out the records of the same unreadable inboxes that advanced() does not move. The two
// must agree, or records would count as merged without having been offered to the list. The counts
// in `merged` are of records read, not of addresses added.
Attempt readAttempt(const ReadBookkeeping& bookkeeping, RoundRead read, const RemoteState& remote,
                    std::int64_t now) {
  Attempt attempt;
  attempt.before = bookkeeping.inboxes;
  attempt.read = std::move(read);
  for (const InboxRead& inbox : attempt.read.inboxes) {
    if (!inbox.unreadable.empty()) continue;
    attempt.records.insert(attempt.records.end(), inbox.records.begin(), inbox.records.end());
    if (!inbox.records.empty()) attempt.merged[inbox.name] = inbox.records.size();
  }
  // The list grows in the order the peers knocked, across traps; records of
  // one time keep the order they were read in.
  std::stable_sort(
      attempt.records.begin(), attempt.records.end(),
      [](const trap::QueueAddr& a, const trap::QueueAddr& b) { return a.Time < b.Time; });
  attempt.after = advanced(attempt.before, remote, attempt.read, now);
  return attempt;
}

// The inboxes as the round leaves them, for the metrics.
std::map<std::string, metrics::InboxFigures> figuresOf(const RemoteState& remote,
                                                       const RoundRead& read, bool landed) {
  std::map<std::string, metrics::InboxFigures> figures;
  // Every listed inbox gets an entry first, so one that was not read still appears, with default
  // figures.
  for (const git::RemoteRef& inbox : remote.inboxes) figures[inbox.name] = {};
  for (const auto& [name, rule] : remote.refused) figures[name].unreadable = true;
  for (const InboxRead& inbox : read.inboxes) {
    metrics::InboxFigures& f = figures[inbox.name];
    f.unreadable = !inbox.unreadable.empty();
    // Once the push landed, a caught-up inbox waits for nothing; otherwise
    // its oldest pending commit is still the one before the round (or, when
    // the round read part of it, an older bound of what waits).
    if (!(landed && inbox.unreadable.empty() && inbox.caughtUp))
      f.oldestUnmergedTime = inbox.oldestPendingTime;
  }
  return figures;
}

// Resets and deletions of fully merged inboxes, in one atomic push with the
// bookkeeping. A refusal (a trap pushed meanwhile) changes nothing: the
// next round looks again.
void keepInboxesBounded(const MergerStore& store, budget::CycleBudget& budget,
                        const RoundOptions& options, RemoteState& remote, Bookkeeping& bookkeeping,
                        std::int64_t now, RoundReport& report) {
  std::vector<git::RefUpdate> updates;
  // The changes go into a copy, so an early return leaves the caller's bookkeeping as it was.
  Bookkeeping next = bookkeeping;
  git::ObjectId empty;
  std::size_t resets = 0, deletions = 0;
  for (const git::RemoteRef& inbox : remote.inboxes) {
    // Resets and deletions share this limit; the inboxes left over are looked at again in later
    // rounds.
    if (updates.size() >= options.housekeepingPerRound) break;
    const auto merged = bookkeeping.find(inbox.name);
    // Only an inbox whose listed tip is its merged commit qualifies, as any other may hold records
    // not yet on the list. The lease on that tip covers a push that came after the listing.
    if (merged == bookkeeping.end() || merged->second.commit != inbox.id) continue;
    const std::string ref = inbox::inboxRef(inbox.name);
    // Deletion is tested first, so a silent inbox with a long history goes at once instead of
    // being reset. By default the limit is 604800 seconds: with `since` at 1000000, the inbox is
    // deleted from 1604800 on.
    if (now - merged->second.since >= options.deleteAfter.count()) {
      updates.push_back({ref, "", inbox.id});
      next.erase(inbox.name);
      ++deletions;
    } else if (merged->second.sinceReset >= options.resetAfterCommits) {
      // The empty commit is made at the first reset and shared by the others of this round.
      if (empty.empty()) {
        auto made = store.writeEmptyCommit(budget);
        if (!made) return;
        empty = *made;
      }
      updates.push_back({ref, empty, inbox.id});
      // The empty commit is recorded as merged, so the next round finds nothing new in the inbox.
      // Keeping `since` lets the silence run on across the reset.
      next[inbox.name] = {empty, 0, merged->second.since};
      ++resets;
    }
  }
  if (updates.empty()) return;
  auto written = store.writeBookkeeping(budget, next);
  if (!written) return;
  const std::string bookkeepingName = bookkeepingRef(store.listBranch());
  updates.push_back({bookkeepingName, *written, remote.bookkeeping});
  const git::RefPushResult pushed = store.push(budget, updates);
  if (pushed.outcome != git::RefPushResult::Outcome::Pushed) {
    log::logFormatted(LogLevel::Debug, "Resetting or deleting merged inboxes was refused: %s",
                      pushed.error.message);
    return;
  }
  if (!store.landed(budget, remote.list, *written)) return;
  remote.bookkeeping = *written;
  bookkeeping = std::move(next);
  report.reset = resets;
  report.deleted = deletions;
  log::logFormatted(LogLevel::Info, "Emptied %d merged inboxes and deleted %d silent ones", resets,
                    deletions);
}

}  // namespace

RoundReport runRound(const MergerStore& store, const ListContext& list, budget::CycleBudget& budget,
                     const RoundOptions& options, metrics::MergerCounters* counters,
                     std::chrono::system_clock::time_point now) {
  RoundReport report;
  const std::int64_t seconds = unixSeconds(now);
  auto listed = store.listRemote(budget);
  if (!listed) return failed(std::move(report), list, listed.failure());
  RemoteState remote = std::move(*listed);
  for (const auto& [name, rule] : remote.refused)
    log::logFormatted(LogLevel::Warning, "Inbox %s skipped: its name breaks the rule (%s)", name,
                      rule);
  // The listing itself succeeded, so the failure for a missing list branch is built here.
  if (remote.list.empty())
    return failed(std::move(report), list,
                  {git::FailureKind::BranchNotFound,
                   "ls-remote: no branch " + list.settings.branch + " on the remote"});

  Attempt attempt;
  bool landed = false;
  // The loop ends by a break once the push landed or nothing was new, and by a return on failure
  // or at the limit. Counting starts at 1, so with three attempts the third refusal returns
  // without another listing.
  for (int round = 1;; ++round) {
    budget.alive();
    if (auto fetched = store.fetchMoved(budget, remote); !fetched)
      return failed(std::move(report), list, fetched.failure());
    auto bookkeeping = store.readBookkeeping(budget, remote.bookkeeping);
    if (!bookkeeping) return failed(std::move(report), list, bookkeeping.failure());
    if (bookkeeping->skipped > 0)
      log::logFormatted(LogLevel::Warning,
                        "The bookkeeping of merged inboxes has %d lines that do not read; those "
                        "inboxes are read again from their start",
                        bookkeeping->skipped);
    auto read = readInboxes(store.objects(), budget, store.inboxTips(remote, bookkeeping->inboxes),
                            options.read);
    if (!read) return failed(std::move(report), list, read.failure());
    attempt = readAttempt(*bookkeeping, std::move(*read), remote, seconds);
    report.more = attempt.read.more;
    for (const InboxRead& inbox : attempt.read.inboxes)
      if (!inbox.unreadable.empty())
        log::logFormatted(LogLevel::Warning, "Inbox %s skipped: %s; its records wait", inbox.name,
                          inbox.unreadable);

    auto merged = mergeIntoList(list, budget, remote.list, attempt.records);
    if (!merged) {
      report.result = RoundResult::Failed;
      report.failure = merged.error();
      report.inboxes = figuresOf(remote, attempt.read, false);
      return report;
    }
    report.listEntries = merged->entries;
    // Both conditions are needed: records whose addresses are all on the list already make no
    // commit, yet the bookkeeping must still move or they would be read again each round.
    if (merged->commit.empty() && attempt.after == attempt.before) {
      report.result = RoundResult::NothingNew;
      // Nothing was pushed, but the remote already agrees with the bookkeeping, so a quiet round
      // can still reset and delete inboxes.
      landed = true;
      break;
    }
    auto written = store.writeBookkeeping(budget, attempt.after);
    if (!written) return failed(std::move(report), list, written.failure());
    // Each update names the reference, its new value and the value it must still have on the
    // remote.
    std::vector<git::RefUpdate> updates{
        {bookkeepingRef(store.listBranch()), *written, remote.bookkeeping}};
    if (!merged->commit.empty())
      updates.push_back({"refs/heads/" + store.listBranch(), merged->commit, remote.list});
    log::logMessage(LogLevel::Debug, "Pushing the changes");
    const git::RefPushResult pushed = store.push(budget, updates);
    if (pushed.outcome == git::RefPushResult::Outcome::Pushed) {
      const git::ObjectId listTip = merged->commit.empty() ? remote.list : merged->commit;
      if (auto moved = store.landed(budget, listTip, *written); !moved)
        return failed(std::move(report), list, moved.failure());
      remote.list = listTip;
      remote.bookkeeping = *written;
      report.added = merged->added;
      report.result = merged->commit.empty() ? RoundResult::NothingNew : RoundResult::Merged;
      landed = true;
      log::logFormatted(LogLevel::Info, "Merged %d records of %d inboxes: %d addresses added",
                        attempt.records.size(), attempt.merged.size(), merged->added);
      break;
    }
    if (pushed.outcome == git::RefPushResult::Outcome::Failed)
      return failed(std::move(report), list, pushed.error);
    ++report.refusals;
    if (counters) counters->listPushRefused();
    if (round >= options.attempts) {
      log::logFormatted(LogLevel::Warning,
                        "The list push was refused %d times (another merger, or a commit on the "
                        "list); the records wait for the next round",
                        round);
      report.result = RoundResult::Refused;
      report.inboxes = figuresOf(remote, attempt.read, false);
      return report;
    }
    log::logFormatted(LogLevel::Warning,
                      "The list or the bookkeeping moved (%s); merging again from the new tips",
                      pushed.error.message);
    // The whole remote state is replaced, and the next pass overwrites the attempt, so nothing
    // built on the old tips is pushed.
    auto again = store.listRemote(budget);
    if (!again) return failed(std::move(report), list, again.failure());
    remote = std::move(*again);
  }
  report.merged = std::move(attempt.merged);
  report.inboxes = figuresOf(remote, attempt.read, landed);
  // This has to come before the report takes the bookkeeping, because it may replace it.
  if (landed) keepInboxesBounded(store, budget, options, remote, attempt.after, seconds, report);
  report.listTip = remote.list;
  report.bookkeeping = std::move(attempt.after);
  return report;
}

}  // namespace ipsnare::merger

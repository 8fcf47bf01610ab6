// Reading the inboxes in batches.
#include "merger/inbox_reading.hpp"

#include <algorithm>
#include <unordered_map>

#include "inbox/inbox_records.hpp"

namespace ipsnare::merger {

namespace {

using Parents = std::unordered_map<git::ObjectId, std::vector<git::ObjectId>>;

// The walk's links by commit.
Parents parentsOf(std::vector<git::CommitLink> links) {
  Parents parents;
  for (git::CommitLink& link : links) parents.emplace(link.commit, std::move(link.parents));
  return parents;
}

// The commits of the inbox not merged yet, oldest first: from the tip down
// the parents the walk listed. A commit with two parents is no trap's.
std::vector<git::ObjectId> pendingChain(const Parents& parents, const git::ObjectId& tip,
                                        std::string& unreadable) {
  std::vector<git::ObjectId> chain;
  for (git::ObjectId at = tip;;) {
    const auto found = parents.find(at);
    if (found == parents.end()) break;
    if (found->second.size() > 1) {
      unreadable = "commit " + at + " is a merge, which no trap makes";
      return {};
    }
    chain.push_back(at);
    if (found->second.empty()) break;
    at = found->second.front();
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::vector<git::ObjectId> seenOf(const std::vector<const InboxTip*>& inboxes) {
  std::vector<git::ObjectId> seen;
  for (const InboxTip* inbox : inboxes)
    if (inbox->merged) seen.push_back(inbox->merged->commit);
  return seen;
}

}  // namespace

git::GitResult<RoundRead> readInboxes(const git::ObjectBatch& batch, budget::CycleBudget& budget,
                                      const std::vector<InboxTip>& inboxes,
                                      const ReadLimits& limits) {
  RoundRead round;
  std::vector<const InboxTip*> moved;
  for (const InboxTip& inbox : inboxes)
    if (!inbox.merged || inbox.merged->commit != inbox.tip) moved.push_back(&inbox);
  std::stable_sort(moved.begin(), moved.end(), [](const InboxTip* a, const InboxTip* b) {
    return (a->merged ? a->merged->since : 0) < (b->merged ? b->merged->since : 0);
  });
  if (moved.empty()) return round;

  // One walk for all; should it list too much, one per inbox, so that only
  // the inbox with too long a history is left out.
  std::vector<git::ObjectId> tips;
  for (const InboxTip* inbox : moved) tips.push_back(inbox->tip);
  std::vector<Parents> walks;
  std::vector<std::size_t> walkOf(moved.size(), 0);
  std::vector<std::string> unreadable(moved.size());
  auto all = batch.walk(budget, tips, seenOf(moved), limits.walkBytes);
  if (all) {
    walks.push_back(parentsOf(std::move(*all)));
  } else {
    for (std::size_t i = 0; i < moved.size(); ++i) {
      auto one = batch.walk(budget, {moved[i]->tip}, seenOf({moved[i]}), limits.walkBytes);
      walkOf[i] = walks.size();
      if (one) {
        walks.push_back(parentsOf(std::move(*one)));
      } else {
        walks.emplace_back();
        unreadable[i] = "its history since the last merge cannot be listed (" + one.error() + ")";
      }
    }
  }

  // The commits each inbox may read this round, and their files' sizes.
  std::vector<std::vector<git::ObjectId>> chains(moved.size());
  std::vector<git::ObjectId> oldest(moved.size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (!unreadable[i].empty()) continue;
    std::vector<git::ObjectId> chain = pendingChain(walks[walkOf[i]], moved[i]->tip, unreadable[i]);
    if (!chain.empty()) oldest[i] = chain.front();
    if (chain.size() > limits.commitsPerInbox) {
      chain.resize(limits.commitsPerInbox);
      round.more = true;
    }
    for (const git::ObjectId& commit : chain)
      names.push_back(commit + ":" + std::string(inbox::kRecordsFile));
    chains[i] = std::move(chain);
  }
  auto infos = batch.info(budget, names);
  if (!infos) return infos.failure();

  // Within the round's record budget, oldest first in each inbox.
  std::vector<std::vector<std::size_t>> fileOf(moved.size());  // index into `blobs`, or npos
  std::vector<git::ObjectId> blobs;
  std::size_t bytes = 0, at = 0;
  bool full = false;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const std::size_t first = at;
    at += chains[i].size();
    if (!unreadable[i].empty()) continue;
    std::size_t taken = 0;
    for (std::size_t k = 0; k < chains[i].size() && unreadable[i].empty(); ++k) {
      const git::ObjectInfo& info = (*infos)[first + k];
      if (!info.missing() && info.type != "blob") {
        unreadable[i] = "commit " + chains[i][k] + " holds a " + std::string(inbox::kRecordsFile) +
                        " that is no file";
      } else if (info.size > inbox::kMaxRecordsFileBytes) {
        unreadable[i] = "commit " + chains[i][k] + " holds a records file of " +
                        std::to_string(info.size) + " bytes, more than the limit of " +
                        std::to_string(inbox::kMaxRecordsFileBytes);
      } else if (full || (bytes + info.size > limits.recordBytes && !blobs.empty())) {
        full = true;
        break;
      } else {
        bytes += info.size;
        fileOf[i].push_back(info.missing() ? std::string::npos : blobs.size());
        if (!info.missing()) blobs.push_back(info.id);
        ++taken;
      }
    }
    if (!unreadable[i].empty()) {
      // Nothing of it is read this round: the blobs counted stay unread.
      fileOf[i].clear();
      continue;
    }
    if (taken < chains[i].size()) round.more = true;
    chains[i].resize(taken);
  }
  auto contents = batch.read(budget, blobs);
  if (!contents) return contents.failure();
  // The age of what waits: the oldest pending commit's time, or the tip's
  // where the history could not be listed.
  std::vector<git::ObjectId> dated;
  for (std::size_t i = 0; i < moved.size(); ++i)
    dated.push_back(!oldest[i].empty() ? oldest[i] : moved[i]->tip);
  auto times = batch.commitTimes(budget, dated);
  if (!times) return times.failure();

  for (std::size_t i = 0; i < moved.size(); ++i) {
    InboxRead read;
    read.name = moved[i]->name;
    read.tip = moved[i]->tip;
    read.oldestPendingTime = oldest[i].empty() && unreadable[i].empty() ? 0 : (*times)[i];
    read.unreadable = unreadable[i];
    if (read.unreadable.empty()) {
      for (std::size_t k = 0; k < fileOf[i].size(); ++k) {
        if (fileOf[i][k] == std::string::npos) continue;
        auto records = inbox::readRecordsFile((*contents)[fileOf[i][k]]);
        if (!records) {
          read.unreadable = "commit " + chains[i][k] + ": " + records.error();
          read.records.clear();
          break;
        }
        read.records.insert(read.records.end(), std::make_move_iterator(records->begin()),
                            std::make_move_iterator(records->end()));
      }
    }
    if (read.unreadable.empty()) {
      read.commits = chains[i].size();
      // A chain the walk found empty: the tip is below what was merged
      // (reached from another inbox's merged commit), nothing to read.
      read.readUpTo = chains[i].empty() ? (oldest[i].empty() ? moved[i]->tip : git::ObjectId())
                                        : chains[i].back();
      read.caughtUp = read.readUpTo == read.tip;
    } else {
      read.records.clear();
    }
    round.inboxes.push_back(std::move(read));
  }
  return round;
}

}  // namespace ipsnare::merger

// The merger's store over the git steps.
#include "merger/merger_store.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "inbox/inbox_name.hpp"
#include "repo/list_update.hpp"

namespace ipsnare::merger {

namespace {

// Keeps a bare store in step with the remote. listRemote sorts one branch listing into the list,
// the bookkeeping and the inboxes, and fetchMoved compares that with the local references, fetches
// the differences and drops the names the remote lost. The objects fetched are then read, and new
// commits written, without moving a reference. After a push that went through, landed must record
// the new tips, or the next fetchMoved would take the merger's own commits for foreign ones and
// fetch them.
std::string localInbox(const std::string& name) { return std::string(kLocalInboxes) + name; }

}  // namespace

// The runner is kept by reference, so it must outlive the store.
MergerStore::MergerStore(const git::GitRunner& runner, std::string listBranch)
    : runner_(runner),
      engine_(runner),
      refs_(runner),
      objects_(runner),
      listBranch_(std::move(listBranch)) {}

git::GitStatus MergerStore::create(budget::CycleBudget& budget, const std::string& url) {
  return refs_.initStore(budget, url);
}

git::GitResult<RemoteState> MergerStore::listRemote(budget::CycleBudget& budget) const {
  // Every branch: git 2.39 asks the server for all of refs/heads/ whatever
  // the pattern, so one listing costs what the inboxes' alone would.
  auto heads = refs_.listBranches(budget, "");
  if (!heads) return heads.failure();
  RemoteState state;
  const std::string list = "refs/heads/" + listBranch_;
  const std::string bookkeeping = bookkeepingRef(listBranch_);
  const std::string inboxes = inbox::inboxRef(inbox::kInboxPrefix);
  // Branches that are none of the three kinds are passed over without a word.
  for (git::RemoteRef& head : *heads) {
    if (head.name == list) {
      state.list = head.id;
    } else if (head.name == bookkeeping) {
      state.bookkeeping = head.id;
    } else if (head.name.starts_with(inboxes)) {
      // Only refs/heads/ is cut off, so the inbox prefix stays part of the name:
      // refs/heads/traps/a becomes traps/a.
      std::string name = head.name.substr(std::string_view("refs/heads/").size());
      if (auto checked = inbox::checkInboxName(name); !checked)
        state.refused.emplace_back(std::move(name), checked.error());
      else
        state.inboxes.push_back({std::move(name), std::move(head.id)});
    }
  }
  return state;
}

git::GitStatus MergerStore::fetchMoved(budget::CycleBudget& budget,
                                       const RemoteState& remote) const {
  const std::string list = "refs/heads/" + listBranch_;
  auto localList = refs_.localRef(budget, list);
  if (!localList) return localList.failure();
  auto localBookkeeping = refs_.localRef(budget, std::string(kLocalBookkeeping));
  if (!localBookkeeping) return localBookkeeping.failure();
  auto localInboxes = refs_.localRefs(budget, std::string(kLocalInboxes));
  if (!localInboxes) return localInboxes.failure();

  // The list's tip alone the first time: its history is of no use here.
  if (!*localList && !remote.list.empty()) {
    // The list and, if there is one, the bookkeeping come in one fetch of depth 1; the inboxes are
    // left to the second fetch, which has no such limit.
    std::vector<git::RefMapping> first{{list, list}};
    if (!remote.bookkeeping.empty())
      first.push_back({bookkeepingRef(listBranch_), std::string(kLocalBookkeeping)});
    if (auto fetched = refs_.fetch(budget, first, 1); !fetched) return fetched;
    // Setting the values by hand makes the comparisons below see both as up to date. Otherwise the
    // second fetch would ask for them again, this time without the depth limit.
    localList = std::optional<git::ObjectId>(remote.list);
    localBookkeeping = std::optional<git::ObjectId>(remote.bookkeeping);
  }
  std::vector<git::RefMapping> moved;
  if (!remote.list.empty() && localList->value_or("") != remote.list) moved.push_back({list, list});
  if (!remote.bookkeeping.empty() && localBookkeeping->value_or("") != remote.bookkeeping)
    moved.push_back({bookkeepingRef(listBranch_), std::string(kLocalBookkeeping)});
  // Starts with every local inbox reference, and each inbox still on the remote takes its own out.
  // With a, b and c here and a and c listed, b is left over and is removed below.
  std::map<std::string, git::ObjectId> local;
  for (const git::RemoteRef& ref : *localInboxes) local.emplace(ref.name, ref.id);
  for (const git::RemoteRef& inbox : remote.inboxes) {
    const std::string name = localInbox(inbox.name);
    const auto found = local.find(name);
    if (found == local.end() || found->second != inbox.id)
      moved.push_back({inbox::inboxRef(inbox.name), name});
    if (found != local.end()) local.erase(found);
  }
  if (auto fetched = refs_.fetch(budget, moved); !fetched) return fetched;
  // Gone from the remote: gone here too, and what only they reached goes at
  // the next compaction.
  std::vector<git::RemoteRef> gone;
  // An empty id stands for removing the reference.
  for (const auto& [name, id] : local) gone.push_back({name, ""});
  if (remote.bookkeeping.empty() && localBookkeeping->has_value())
    gone.push_back({std::string(kLocalBookkeeping), ""});
  return refs_.setLocalRefs(budget, gone);
}

git::GitResult<ReadBookkeeping> MergerStore::readBookkeeping(budget::CycleBudget& budget,
                                                             const git::ObjectId& tip) const {
  // Without a bookkeeping no inbox has a merged commit, which is the normal state before the first
  // push.
  if (tip.empty()) return ReadBookkeeping{};
  auto info = objects_.info(budget, {tip + ":" + std::string(kBookkeepingFile)});
  if (!info) return info.failure();
  // Type and size are known before the content is read, so an oversized file is never loaded. The
  // count of 1 returned for an unusable one makes the round log its warning about skipped lines.
  const git::ObjectInfo& file = info->front();
  // A bookkeeping that is no file, or too large, counts as none: every
  // inbox is read from its start, which adds nothing twice.
  if (file.missing() || file.type != "blob" || file.size > kMaxBookkeepingBytes)
    return ReadBookkeeping{{}, 1};
  auto content = objects_.read(budget, {file.id});
  if (!content) return content.failure();
  return merger::readBookkeeping(content->front());
}

git::GitResult<git::ObjectId> MergerStore::writeBookkeeping(budget::CycleBudget& budget,
                                                            const Bookkeeping& bookkeeping) const {
  // Blob, tree and commit are written in this order because each needs the id of the one before.
  // The commit has no parent, so each bookkeeping replaces the last instead of adding to a
  // history.
  auto blob = engine_.writeBlob(budget, formatBookkeeping(bookkeeping));
  if (!blob) return blob;
  auto tree = objects_.writeFlatTree(budget, {{std::string(kBookkeepingFile), *blob}});
  if (!tree) return tree;
  return objects_.writeCommit(budget, *tree, {},
                              {repo::kRobotName, repo::kRobotEmail, git::commitTimeNow()},
                              "Inboxes merged into " + listBranch_ + "\n");
}

git::GitResult<git::ObjectId> MergerStore::writeEmptyCommit(budget::CycleBudget& budget) const {
  // A tree without entries, so a trap's branch reset to this commit holds no file and no earlier
  // commit.
  auto tree = objects_.writeFlatTree(budget, {});
  if (!tree) return tree;
  return objects_.writeCommit(budget, *tree, {},
                              {repo::kRobotName, repo::kRobotEmail, git::commitTimeNow()},
                              "Emptied by the merger: everything here is on the list\n");
}

std::vector<InboxTip> MergerStore::inboxTips(const RemoteState& remote,
                                             const Bookkeeping& bookkeeping) const {
  std::vector<InboxTip> tips;
  for (const git::RemoteRef& inbox : remote.inboxes) {
    const auto merged = bookkeeping.find(inbox.name);
    // An inbox the bookkeeping does not know goes without a merged commit, which sets it apart
    // from one that was read before.
    tips.push_back(
        {inbox.name, inbox.id,
         merged == bookkeeping.end() ? std::nullopt : std::optional<MergedInbox>(merged->second)});
  }
  return tips;
}

git::GitStatus MergerStore::landed(budget::CycleBudget& budget, const git::ObjectId& list,
                                   const git::ObjectId& bookkeeping) const {
  // Both references are set in one call; the caller passes the old list tip when only the
  // bookkeeping moved.
  return refs_.setLocalRefs(
      budget, {{"refs/heads/" + listBranch_, list}, {std::string(kLocalBookkeeping), bookkeeping}});
}

git::GitStatus MergerStore::compact(budget::CycleBudget& budget, const git::ObjectId& list,
                                    const Bookkeeping& bookkeeping, bool repack) const {
  // A set, because inboxes reset in the same round share one empty commit and would name it more
  // than once.
  std::set<git::ObjectId> candidates{list};
  for (const auto& [name, merged] : bookkeeping) candidates.insert(merged.commit);
  // Only commits the store has: a merged commit of an inbox never fetched
  // (or deleted since) is no boundary.
  const std::vector<std::string> names(candidates.begin(), candidates.end());
  auto present = objects_.info(budget, names);
  if (!present) return present.failure();
  std::vector<git::ObjectId> boundary;
  // The answers are matched to the names by index, so `names` must keep the order it was asked in.
  for (std::size_t i = 0; i < names.size(); ++i)
    if ((*present)[i].type == "commit") boundary.push_back(names[i]);
  return refs_.keepOnly(budget, boundary, repack);
}

}  // namespace ipsnare::merger

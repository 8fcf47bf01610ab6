// The merger's bare object store and its references: the list's branch
// (refs/heads/<branch>), the bookkeeping (refs/merger/bookkeeping) and one
// reference per inbox (refs/inboxes/traps/...), each as the last fetch
// left it. What the remote holds is listed once a round, and one fetch
// brings whatever moved. The history below the list's tip and below each
// inbox's merged commit is cut every round, so the store holds about one
// list and the inboxes' unmerged commits.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/engine.hpp"
#include "git/object_batch.hpp"
#include "git/ref_steps.hpp"
#include "git/runner.hpp"
#include "merger/bookkeeping.hpp"
#include "merger/inbox_reading.hpp"

namespace ipsnare::merger {

// What the remote holds, as one listing saw it.
struct RemoteState {
  git::ObjectId list;                   // the list branch's tip; empty: no such branch
  git::ObjectId bookkeeping;            // empty: none yet
  std::vector<git::RemoteRef> inboxes;  // name "traps/...", sorted
  // Branches under the prefix whose names break the inbox rule: skipped,
  // with the rule they break.
  std::vector<std::pair<std::string, std::string>> refused;
};

class MergerStore {
 public:
  MergerStore(const git::GitRunner& runner, std::string listBranch);

  const git::Engine& engine() const { return engine_; }
  const git::ObjectBatch& objects() const { return objects_; }
  const std::string& listBranch() const { return listBranch_; }

  // Makes the store (the runner's folder must not exist yet).
  git::GitStatus create(budget::CycleBudget& budget, const std::string& url);

  git::GitResult<RemoteState> listRemote(budget::CycleBudget& budget) const;

  // One fetch of what moved since the last: the list's tip (its tip alone
  // when the store has none yet), the bookkeeping, the inboxes; local
  // references of inboxes the remote no longer has go.
  git::GitStatus fetchMoved(budget::CycleBudget& budget, const RemoteState& remote) const;

  // The bookkeeping at its fetched tip; none when there is none.
  git::GitResult<ReadBookkeeping> readBookkeeping(budget::CycleBudget& budget,
                                                  const git::ObjectId& tip) const;
  // A bookkeeping commit (no parent) holding the file.
  git::GitResult<git::ObjectId> writeBookkeeping(budget::CycleBudget& budget,
                                                 const Bookkeeping& bookkeeping) const;
  // An empty commit (no parent, no file) to reset an inbox to.
  git::GitResult<git::ObjectId> writeEmptyCommit(budget::CycleBudget& budget) const;

  // The inboxes' fetched tips, with what the bookkeeping says of each.
  std::vector<InboxTip> inboxTips(const RemoteState& remote, const Bookkeeping& bookkeeping) const;

  // One atomic push of the updates.
  git::RefPushResult push(budget::CycleBudget& budget,
                          const std::vector<git::RefUpdate>& updates) const {
    return refs_.push(budget, updates, true);
  }

  // After a landed push: the local references follow.
  git::GitStatus landed(budget::CycleBudget& budget, const git::ObjectId& list,
                        const git::ObjectId& bookkeeping) const;

  // Cuts the history below the list's tip and below the merged commits
  // (which keeps what is not merged), drops what nothing reaches; with
  // `repack` all packs are written again as one.
  git::GitStatus compact(budget::CycleBudget& budget, const git::ObjectId& list,
                         const Bookkeeping& bookkeeping, bool repack) const;

 private:
  const git::GitRunner& runner_;
  const git::Engine engine_;
  const git::RefSteps refs_;
  const git::ObjectBatch objects_;
  const std::string listBranch_;
};

// Local names.
inline constexpr std::string_view kLocalBookkeeping = "refs/merger/bookkeeping";
inline constexpr std::string_view kLocalInboxes = "refs/inboxes/";

}  // namespace ipsnare::merger

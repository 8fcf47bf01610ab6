// The git steps that work on references rather than on one branch: a small
// bare object store of its own, the remote's branches under a prefix, one
// fetch of many references, and a push of several reference updates at
// once, each guarded by a lease (the value the remote must still hold), all
// or none of them landing. The inboxes and their merger are built on these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/engine.hpp"
#include "git/runner.hpp"

namespace ipsnare::git {

struct RemoteRef {
  std::string name;  // full: "refs/heads/..."
  ObjectId id;
};

// One reference of a fetch: the remote's `from` is stored, forced, as the
// local `to`.
struct RefMapping {
  std::string from;
  std::string to;
};

// One reference of a push.
struct RefUpdate {
  std::string ref;  // on the remote, full
  ObjectId to;      // empty: the reference is deleted
  // Nothing: a plain update, which the remote takes only as a fast-forward
  // (or a creation). A value: the remote must still hold exactly it (empty:
  // the reference must not exist yet), and then any update is taken.
  std::optional<ObjectId> lease;
};

// How a push of reference updates ended.
struct RefPushResult {
  enum class Outcome {
    Pushed,   // every update landed
    Refused,  // the remote or a lease refused at least one (and, atomic, all)
    Failed,   // anything else: the remote unreachable, credentials, ...
  };
  Outcome outcome = Outcome::Failed;
  // Refused: one text per refused reference, "<ref>: <reason>"; Failed:
  // the runner's error.
  GitError error;
  std::vector<std::string> refused;  // the references refused, as named
};

class RefSteps {
 public:
  explicit RefSteps(const GitRunner& runner) : runner_(runner) {}

  // An empty bare store in the runner's folder (which must not exist yet),
  // whose remote "origin" is `url`.
  GitStatus initStore(budget::CycleBudget& budget, const std::string& url) const;

  // The remote's branches whose full name starts with "refs/heads/" +
  // `prefix`, sorted by name. git 2.39's ls-remote asks the server for
  // "refs/heads/" alone and matches the pattern itself, so the answer costs
  // the server every branch; in a repository of inboxes that is nearly the
  // same.
  GitResult<std::vector<RemoteRef>> listBranches(budget::CycleBudget& budget,
                                                 const std::string& prefix) const;

  // One fetch of every mapping (given on standard input, so thousands fit),
  // without tags. `depth` > 0 fetches that many commits of each.
  GitStatus fetch(budget::CycleBudget& budget, const std::vector<RefMapping>& refs,
                  int depth = 0) const;

  // Pushes the updates in one push; `atomic`: all land or none does.
  RefPushResult push(budget::CycleBudget& budget, const std::vector<RefUpdate>& updates,
                     bool atomic) const;

  // Local references: the commit one names (nothing when it does not
  // exist), and every reference under a prefix with its commit.
  GitResult<std::optional<ObjectId>> localRef(budget::CycleBudget& budget,
                                              const std::string& ref) const;
  GitResult<std::vector<RemoteRef>> localRefs(budget::CycleBudget& budget,
                                              const std::string& prefix) const;
  // Sets (or, with an empty id, deletes) local references in one
  // transaction.
  GitStatus setLocalRefs(budget::CycleBudget& budget, const std::vector<RemoteRef>& refs) const;

  // Drops every object that the given commits (and their trees) do not
  // need: they become the store's shallow boundary, history below them is
  // cut, and what nothing reaches is pruned. The store then holds about
  // what the commits' trees hold. With `repack` every pack is written again
  // as one, dropping what they held that nothing reaches: for small stores,
  // or now and then (prune alone drops only loose objects).
  GitStatus keepOnly(budget::CycleBudget& budget, const std::vector<ObjectId>& commits,
                     bool repack = true) const;

 private:
  const GitRunner& runner_;
};

// Whether the text is a full object id (40 or 64 lower-case hexadecimal
// digits).
bool isObjectId(std::string_view text);

}  // namespace ipsnare::git

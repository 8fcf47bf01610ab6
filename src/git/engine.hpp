// The git steps of the update task, each one run of the git program through
// the runner: clone the branch tip, fetch and fast-forward, read one file of
// a commit, build the next commit with plumbing (no checkout: the trees on
// the changed paths are edited as raw bytes, so no entry of a shared tree
// can stop the cycle), push, and keep the object store bounded by the list
// rather than by the history.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/runner.hpp"

namespace ipsnare::git {

using ObjectId = std::string;  // hexadecimal

struct TreeEntry {
  std::string mode;  // "100644", "040000", ...
  std::string type;  // "blob", "tree", "commit"
  ObjectId id;
  std::string name;
};

// How a path component that is not what the caller needs is refused:
// `depth` components of the path were fine, the next one has `mode`
// (absent: empty). Answers the failure text.
using PathRefusal = std::function<std::string(std::size_t depth, const std::string& mode)>;

// What an entry of that mode is, for refusals: "a symbolic link (mode
// 120000)", "a folder (mode 040000)", ...
std::string modeName(const std::string& mode);
bool isRegularFile(const std::string& mode);

// One file's change in a commit being built.
struct FileChange {
  std::vector<std::string> components;  // of the path inside the tree
  ObjectId blob;
  PathRefusal refuse;  // for folders on the way, and the entry itself
};

class Engine {
 public:
  explicit Engine(const GitRunner& runner) : runner_(runner) {}

  // Clones the remote's default branch tip into the runner's folder:
  // shallow, without checkout, and without the blobs the cycle never reads
  // where the server allows it. The object store's size then is what
  // maintain() measures its growth against.
  GitStatus clone(budget::CycleBudget& budget, const std::string& url);

  // Fetches refs/heads/<branch> and answers the fetched commit. Only what
  // is new since the local branch's tip comes; a branch not yet local
  // comes as its tip alone.
  GitResult<ObjectId> fetchTip(budget::CycleBudget& budget, const std::string& branch) const;

  // Fetches and moves the local branch (and HEAD) to the remote tip; the
  // branch is made when missing. Up-to-date is success; a remote tip that
  // does not descend from the local one is an error.
  GitStatus pull(budget::CycleBudget& budget, const std::string& branch) const;

  // Moves the local branch to the commit (no files change).
  GitStatus resetBranch(budget::CycleBudget& budget, const std::string& branch,
                        const ObjectId& commit) const;

  GitResult<ObjectId> localTip(budget::CycleBudget& budget, const std::string& branch) const;
  GitResult<ObjectId> treeOf(budget::CycleBudget& budget, const ObjectId& commit) const;

  // The entry at the path in the tree, or an entry with an empty mode when
  // the path ends at a missing name. A component on the way that is not a
  // folder is refused through `refuse`. Each level is one path-limited
  // read, whatever the width of the trees on the way.
  GitResult<TreeEntry> entryAt(budget::CycleBudget& budget, const ObjectId& tree,
                               const std::vector<std::string>& components,
                               const PathRefusal& refuse) const;

  // The size of a blob from its header.
  GitResult<std::size_t> blobSize(budget::CycleBudget& budget, const ObjectId& blob) const;
  // The type ("blob", "tree", "commit", "tag") and size of an object from
  // its header: a tree entry's mode says what the object should be, not
  // what it is (a file's mode on a tree object is stored and served).
  struct ObjectHeader {
    std::string type;
    std::size_t size = 0;
  };
  GitResult<ObjectHeader> objectHeader(budget::CycleBudget& budget, const ObjectId& id) const;
  // The content of a blob; more than maxBytes is refused before it is read.
  GitResult<std::string> readBlob(budget::CycleBudget& budget, const ObjectId& blob,
                                  std::size_t maxBytes) const;

  GitResult<ObjectId> writeBlob(budget::CycleBudget& budget, const std::string& content) const;

  // The value of `key` in a git configuration file's text (the last one
  // when it is set more than once), nothing when it is not set. Read by
  // git's own parser, outside any repository and without following
  // includes: the text may come from a folder nobody vouches for.
  GitResult<std::optional<std::string>> configValue(budget::CycleBudget& budget,
                                                    const std::string& configText,
                                                    const std::string& key) const;

  // The tree with each change made: every tree on the changed paths is
  // written again from its raw bytes with only the changed entries
  // replaced or inserted, all others carried byte for byte. Changes that
  // share a tree are made in one pass over its bytes. A change whose path
  // meets an earlier change's file, or whose file is an earlier change's
  // folder, is refused like an entry of the tree in its way.
  GitResult<ObjectId> changeTree(budget::CycleBudget& budget, const ObjectId& tree,
                                 const std::vector<FileChange>& changes) const;

  // A commit of the tree on the parent, by the name and email as author and
  // committer at the local time, on the local branch (which must still be
  // at the parent). The message is stored as the bytes given.
  GitResult<ObjectId> commit(budget::CycleBudget& budget, const std::string& branch,
                             const ObjectId& tree, const ObjectId& parent,
                             const std::string& message, const std::string& name,
                             const std::string& email) const;

  enum class PushOutcome {
    Pushed,
    Rejected,  // the server refused the reference (moved branch, hook)
    Failed,    // anything else
  };
  struct PushResult {
    PushOutcome outcome = PushOutcome::Failed;
    GitError error;
  };
  PushResult push(budget::CycleBudget& budget, const std::string& branch) const;

  // Keeps the index at the commit, for whoever looks into the working
  // folder: built from its trees alone, every entry but the `shown` paths
  // (files the folder holds as the commit has them, whose blobs are at
  // hand) marked skip-worktree, and the `untracked` files of the folder
  // ignored, so that `git status` there is clean. A tree the index refuses
  // (an entry named ".git/config") fails it; nothing else depends on it.
  GitStatus keepIndexAt(budget::CycleBudget& budget, const std::string& commit,
                        const std::vector<std::string>& shown,
                        const std::vector<std::string>& untracked) const;

  // Keeps the object store to the branch tip: history below it is cut,
  // unreachable objects dropped, packs merged geometrically. What git
  // keeps of a partial clone's fetches (it never drops objects the remote
  // promised) is dropped by a fresh clone of the tip, swapped in for the
  // object store, once the store has grown past `growthFactor` times its
  // size after the last clone plus `slackBytes`. Answers the store's size.
  GitResult<std::size_t> maintain(budget::CycleBudget& budget, const std::string& url,
                                  const std::string& branch, std::size_t growthFactor,
                                  std::size_t slackBytes);

 private:
  // The entry of that name in the tree, if any (one level, path-limited).
  GitResult<std::optional<TreeEntry>> lookUp(budget::CycleBudget& budget, const ObjectId& tree,
                                             const std::string& name) const;
  GitResult<std::string> readRawTree(budget::CycleBudget& budget, const ObjectId& tree) const;
  // The tree (empty: a new one) with the changes, all of which pass
  // through it, made below `depth`.
  GitResult<ObjectId> editTree(budget::CycleBudget& budget, const ObjectId& tree,
                               const std::vector<const FileChange*>& changes, std::size_t depth,
                               std::size_t idBytes) const;

  GitStatus refresh(budget::CycleBudget& budget, const std::string& url, const std::string& branch);

  const GitRunner& runner_;
  std::size_t clonedBytes_ = 0;  // the object store after the last clone
};

}  // namespace ipsnare::git

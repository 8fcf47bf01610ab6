// Reading and writing many small objects with few runs of git: the commits
// of many branches since the ones already seen, in one walk; the sizes of
// many objects, then the contents of those within bounds, each in one run;
// and a commit written byte for byte as given. The merger reads every
// inbox this way, and a trap writes its inbox commits with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/engine.hpp"
#include "git/runner.hpp"

namespace ipsnare::git {

// A commit and its parents, as a walk lists them.
struct CommitLink {
  ObjectId commit;
  std::vector<ObjectId> parents;
};

// What the store says of a name ("<id>", "<commit>:<path>", ...): its type
// and size, or nothing when it does not exist.
struct ObjectInfo {
  ObjectId id;
  std::string type;  // "blob", "tree", "commit", "tag"; empty when missing
  std::size_t size = 0;
  bool missing() const { return type.empty(); }
};

// The author and committer of a commit: name, e-mail and the time
// ("<seconds since 1970> <+hhmm>").
struct Signature {
  std::string name;
  std::string email;
  std::string when;
};

// The local time now in a commit's form.
std::string commitTimeNow();

class ObjectBatch {
 public:
  explicit ObjectBatch(const GitRunner& runner) : runner_(runner) {}

  // Every commit reachable from `tips` and from none of `seen` (ids the
  // store may lack: those are passed over), newest first. More than
  // `maxBytes` of listing fails the step.
  GitResult<std::vector<CommitLink>> walk(budget::CycleBudget& budget,
                                          const std::vector<ObjectId>& tips,
                                          const std::vector<ObjectId>& seen,
                                          std::size_t maxBytes) const;

  // The type and size of each name, in the order given.
  GitResult<std::vector<ObjectInfo>> info(budget::CycleBudget& budget,
                                          const std::vector<std::string>& names) const;

  // The contents of the objects, in the order given; the caller bounds
  // their sum with info() first. A missing object fails the step.
  GitResult<std::vector<std::string>> read(budget::CycleBudget& budget,
                                           const std::vector<ObjectId>& ids) const;

  // The committer time (Unix seconds) of each commit, in the order given;
  // 0 where the commit gives none that reads.
  GitResult<std::vector<std::int64_t>> commitTimes(budget::CycleBudget& budget,
                                                   const std::vector<ObjectId>& commits) const;

  // A tree of regular files (name, blob) at its root; names sorted here.
  GitResult<ObjectId> writeFlatTree(budget::CycleBudget& budget,
                                    std::vector<std::pair<std::string, ObjectId>> files) const;

  // A commit of the tree on the parents (none: a root commit), stored as
  // the bytes given: commit-tree would re-encode a message that is not
  // UTF-8.
  GitResult<ObjectId> writeCommit(budget::CycleBudget& budget, const ObjectId& tree,
                                  const std::vector<ObjectId>& parents, const Signature& by,
                                  const std::string& message) const;

 private:
  const GitRunner& runner_;
};

}  // namespace ipsnare::git

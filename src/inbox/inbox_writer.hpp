// A trap's side of its inbox: a small bare object store that holds the
// inbox's tip alone, and the commits of each push built on it. Nobody but
// the trap writes the inbox, except the merger, which may reset it to an
// empty commit once it has merged everything there (or delete it after a
// week of silence); a push refused for that is built again, once, on what
// the inbox holds then.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/object_batch.hpp"
#include "git/ref_steps.hpp"
#include "git/runner.hpp"

namespace ipsnare::inbox {

// How one send ended.
struct SendResult {
  enum class Outcome {
    Landed,   // every record is in the inbox
    Refused,  // refused again after one rebuild on the inbox's new tip
    Failed,   // the remote could not be reached, or refused the credentials, ...
  };
  Outcome outcome = Outcome::Failed;
  std::size_t refusals = 0;  // pushes refused on the way
  git::GitError error;       // for Refused and Failed
};

class InboxWriter {
 public:
  // Every `compactEvery` landed pushes the store is cut back to the tip.
  InboxWriter(const git::GitRunner& runner, std::string inbox, std::size_t compactEvery = 64);

  // Makes the store (in the runner's folder, which must not exist yet) and
  // fetches the inbox's tip; an inbox that does not exist yet is no
  // failure: the first push makes it.
  git::GitStatus open(budget::CycleBudget& budget, const std::string& url);

  // Pushes one commit per file (records files, oldest first) on the
  // inbox's tip, fast-forward only.
  SendResult send(budget::CycleBudget& budget, const std::vector<std::string>& files);

  // The inbox's tip as this trap last saw it; empty when it had none.
  const git::ObjectId& tip() const { return tip_; }

 private:
  git::GitStatus fetchTip(budget::CycleBudget& budget);
  void compact(budget::CycleBudget& budget);
  git::GitResult<git::ObjectId> build(budget::CycleBudget& budget,
                                      const std::vector<std::string>& files) const;

  const git::GitRunner& runner_;
  git::RefSteps refs_;
  git::ObjectBatch objects_;
  const std::string inbox_;
  const std::size_t compactEvery_;
  std::size_t sinceCompact_ = 0;
  git::ObjectId tip_;
};

}  // namespace ipsnare::inbox

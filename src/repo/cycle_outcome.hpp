// What one update cycle did, for whoever reports on the task: the service
// manager's status and the metrics.
#pragma once

#include <cstddef>

namespace ipsnare::repo {

struct CycleOutcome {
  std::size_t taken = 0;          // records taken from the queue
  std::size_t added = 0;          // addresses appended to the list and pushed
  std::size_t listEntries = 0;    // entries of the list as pushed (or as read)
  bool deferred = false;          // the push budget ran out; the records wait for the next cycle
  std::size_t pushesRefused = 0;  // pushes refused because the branch had moved
};

}  // namespace ipsnare::repo

// The update task of a trap in inbox mode (GIT_INBOX set): no working copy
// of the list, no list read, no lookups. Each look that finds records
// queued pushes them to the trap's own inbox branch, where the merger
// (ipsnare merge) picks them up; the journal keeps them until the push
// that carries them has landed.
#pragma once

#include <stop_token>
#include <string>

#include "repo/update_task.hpp"

namespace ipsnare::inbox {

// The inbox mode's own settings.
struct InboxSettings {
  std::string name;     // GIT_INBOX; empty: not in inbox mode
  std::string tempDir;  // where the store's private folder is made
};

// The task body in place of repo::updateRunner: reads the remote's
// settings, fetches the inbox's tip, then looks and pauses until a stop is
// requested. A mistake in the settings found at the first fetch ends the
// process with status 78; any other failure there with the fatal text and
// status 2. After that, a failed push costs its look only.
void inboxRunner(const repo::UpdateContext& context, const InboxSettings& inbox,
                 std::stop_token stop) noexcept;

}  // namespace ipsnare::inbox

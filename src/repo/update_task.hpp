// The update task: clones the blacklist repository, then runs one update
// cycle whenever addresses were queued since its last look.
#pragma once

namespace ipsnare::repo {

// The task body; never returns. Failures end the process (exit status 2).
[[noreturn]] void updateRunner();

}  // namespace ipsnare::repo

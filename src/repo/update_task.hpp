// The update task: clones the blacklist repository, then runs one update
// cycle whenever addresses were queued since its last look.
#pragma once

#include <chrono>
#include <functional>

namespace ipsnare::repo {

// The task body; never returns. Failures end the process (exit status 2).
[[noreturn]] void updateRunner();

// The pause between two looks at queueUpdated.
inline constexpr std::chrono::milliseconds kUpdatePause{60'000};

namespace testing {
// Shortens the pause (tests never wait a minute). Set before the task starts.
void setUpdatePause(std::chrono::milliseconds pause);
// Runs right before every push of a cycle (tests move the remote branch
// there). Set before the task starts.
void setBeforePushHook(std::function<void()> hook);
void runBeforePushHook();
}  // namespace testing

}  // namespace ipsnare::repo

// The keeper and git under it. Everything between the fork and the exec
// (and the whole of the keeper's life) is async-signal-safe system calls on
// data prepared before the fork.
#include "git/spawn.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "sys/os_error.hpp"

namespace ipsnare::git {

namespace {

// The signal the keeper gets when the thread that started it ends (with
// the trap): it is blocked and waited for, never delivered.
constexpr int kParentGone = SIGTERM;

// Exit statuses nobody reads (the trap is gone) or that say git never ran.
constexpr int kOrphaned = 126;
constexpr int kNotStarted = 127;

void sayNotStarted() {
  constexpr char text[] = "error: cannot run the git program\n";
  [[maybe_unused]] const ssize_t ignored = ::write(2, text, sizeof text - 1);
}

[[noreturn]] void execGit(const SpawnPlan& plan, pid_t keeper) {
  // Signals as a fresh program expects them: none ignored, none blocked.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  // Between fork and exec the child has one thread, so the process-wide
  // mask is this thread's alone.
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
  // Should the keeper be killed alone, git goes with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(kOrphaned);
  ::execve(plan.program, plan.argv, plan.envp);
  sayNotStarted();
  ::_exit(kNotStarted);
}

[[noreturn]] void keep(const SpawnPlan& plan, pid_t parent) {
  ::setpgid(0, 0);
  sigset_t all;
  ::sigfillset(&all);
  // The keeper has one thread: the mask is its own.
  ::sigprocmask(SIG_SETMASK, &all, nullptr);  // NOLINT(concurrency-mt-unsafe)
  // An ignored SIGCHLD would be discarded instead of waited for.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &byDefault, nullptr);
  ::prctl(PR_SET_PDEATHSIG, kParentGone);
  // The trap may have ended before the line above: then nothing would tell.
  if (::getppid() != parent) ::_exit(kOrphaned);

  // The pipes' ends sit above descriptor 3 (the runner keeps them there),
  // so no dup2 lands on a descriptor still to be copied.
  if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0)
    ::_exit(kNotStarted);
  int first = 3;
  if (plan.credentials >= 0) {
    if (::dup2(plan.credentials, 3) < 0) ::_exit(kNotStarted);
    first = 4;
  }
  if (::close_range(static_cast<unsigned>(first), ~0u, 0) != 0) {
    for (int fd = first; fd < 4096; ++fd) ::close(fd);
  }

  const pid_t self = ::getpid();
  const pid_t git = ::_Fork();
  if (git == 0) execGit(plan, self);
  // The keeper holds none of git's descriptors: the pipes end with git and
  // its helpers.
  for (int fd = 0; fd < first; ++fd) ::close(fd);
  if (git < 0) ::_exit(kNotStarted);

  sigset_t waited;
  ::sigemptyset(&waited);
  for (int sig : {SIGCHLD, kParentGone, SIGHUP, SIGINT}) ::sigaddset(&waited, sig);
  for (;;) {
    const int sig = ::sigwaitinfo(&waited, nullptr);
    if (sig == SIGCHLD) {
      int status = 0;
      if (::waitpid(git, &status, WNOHANG) == git) {
        // git's status, a signal as 128 + its number, as a shell gives it:
        // the keeper does not raise it, so no copy of the trap dumps core.
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
    } else if (sig > 0) {
      // The trap is gone (or someone asked the keeper to end): the whole
      // group, the keeper with it.
      ::kill(0, SIGKILL);
    }
  }
}

}  // namespace

Result<pid_t> spawnTied(const SpawnPlan& plan) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(sys::callFailure("fork", "git", errno));
  if (pid == 0) keep(plan, parent);
  // Also here, so that the group exists whichever side runs first; an
  // error means the keeper already made it (or already ended).
  ::setpgid(pid, pid);
  return pid;
}

}  // namespace ipsnare::git

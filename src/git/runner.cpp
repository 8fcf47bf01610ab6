// git as a child process. The child starts with a clean environment and
// only the runner's own configuration: the operator's and the system's git
// configuration, hooks, askpass programs and terminal prompts never take
// part. The password reaches git only through a credential helper that
// reads it from an inherited, sealed memory file, and only when git asks
// for the scheme and host of the remote it belongs to.
#include "git/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "git/failure_kinds.hpp"
#include "git/progress_writer.hpp"
#include "git/redact.hpp"
#include "git/spawn.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::git {

namespace {

constexpr const char* kGitProgram = "/usr/bin/git";

// The helper answers a "get" only for the protocol and host (with port, as
// the URL spells it) written in the first two lines of descriptor 3. It
// re-opens the descriptor through /proc, so each request reads it whole.
constexpr const char* kHelper =
    "!f() { test \"$1\" = get || return 0; p=; h=; "
    "while IFS= read -r l && test -n \"$l\"; do case \"$l\" in "
    "protocol=*) p=\"${l#protocol=}\";; host=*) h=\"${l#host=}\";; esac; done; "
    "{ IFS= read -r ep; IFS= read -r eh; IFS= read -r u; IFS= read -r w; } </proc/self/fd/3 "
    "|| return 0; "
    "if test \"$p\" = \"$ep\" && test \"$h\" = \"$eh\"; then "
    "printf 'username=%s\\npassword=%s\\n' \"$u\" \"$w\"; "
    "else printf 'ipsnare-credentials: none for %s://%s\\n' \"$p\" \"$h\" >&2; fi; }; f";

// The kept part of git's standard error for the failure text.
constexpr std::size_t kMaxErrorText = 16 * 1024;

sys::UniqueFd highCloexec(int fd) {
  // Above the descriptors the child gets, so that no dup2 onto itself can
  // keep the close-on-exec flag.
  if (fd < 0) return {};
  sys::UniqueFd low(fd);
  return sys::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
}

sys::UniqueFd sealedMemoryFile(const std::string& content) {
  sys::UniqueFd fd = highCloexec(
      static_cast<int>(::memfd_create("git-credentials", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (!fd) return {};
  if (sys::writeAll(fd.get(), content) != 0) return {};
  ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

struct Pipe {
  sys::UniqueFd read, write;
};

bool makePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = highCloexec(fds[0]);
  pipe.write = highCloexec(fds[1]);
  return pipe.read && pipe.write;
}

// Writes without the process-wide SIGPIPE: a child that ends before it has
// read its input makes EPIPE, not a signal.
ssize_t writeNoSignal(int fd, const char* data, std::size_t size) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// git's standard error split into lines: the server's ("remote: ") go to
// standard output as they come, escaped; git's own lines are kept for the
// failure text, progress redraws ("\r") dropped. A line is the server's or
// git's by how it starts, to its end, however long it is; one too long to
// hold is masked before it is cut.
class ErrorLines {
 public:
  ErrorLines(ProgressWriter& progress, const Secrets& secrets)
      : progress_(progress), secrets_(secrets) {}

  void feed(std::string_view chunk) {
    for (char c : chunk) {
      line_ += c;
      if (c == '\n' || c == '\r')
        endLine();
      else if (line_.size() >= kLineCut)
        cutLine();
    }
  }
  void finish() {
    if (!line_.empty()) endLine();
    progress_.flush();
  }
  std::string text() const { return kept_; }

 private:
  static constexpr std::size_t kLineCut = 4096;
  enum class Source { Unknown, Server, Git };

  void decide() {
    if (source_ == Source::Unknown)
      source_ = line_.rfind("remote: ", 0) == 0 ? Source::Server : Source::Git;
  }
  void cutLine() {
    decide();
    if (source_ == Source::Server) {
      progress_.feed(line_);  // masks it, whole lines or before its own cut
      line_.clear();
    } else {
      keep(secrets_.redactFront(line_));
    }
  }
  void endLine() {
    decide();
    if (source_ == Source::Server)
      progress_.feed(line_);
    else if (line_.back() != '\r')
      keep(secrets_.redact(line_));
    line_.clear();
    source_ = Source::Unknown;
  }
  void keep(const std::string& masked) {
    kept_ += masked;
    if (kept_.size() > kMaxErrorText) kept_.erase(0, kept_.size() - kMaxErrorText);
  }

  ProgressWriter& progress_;
  const Secrets& secrets_;
  std::string line_;
  Source source_ = Source::Unknown;
  std::string kept_;
};

// The trap's connection settings as git gets them. The proxy variables go
// as they are: libcurl reads the same names for the database download.
// git's libcurl (GnuTLS in Debian's build) reads neither SSL_CERT_FILE nor
// SSL_CERT_DIR, so they become git's own GIT_SSL_CAINFO and GIT_SSL_CAPATH
// where those are not set. The test build's CA file comes before them all:
// git lets the environment win over its configuration.
std::map<std::string, std::string> connectionEnvironment(
    const std::map<std::string, std::string>& set, const std::string& caFile) {
  std::map<std::string, std::string> env = set;
  if (!env.count("GIT_SSL_CAINFO") && env.count("SSL_CERT_FILE"))
    env["GIT_SSL_CAINFO"] = env["SSL_CERT_FILE"];
  if (env.count("SSL_CERT_DIR")) env["GIT_SSL_CAPATH"] = env["SSL_CERT_DIR"];
  if (!caFile.empty()) env["GIT_SSL_CAINFO"] = caFile;
  return env;
}

}  // namespace

GitRunner::GitRunner(const RemoteAccess& remote, std::string folder, NetworkLimits limits,
                     const Secrets& secrets, int progressFd)
    : folder_(std::move(folder)),
      limits_(std::move(limits)),
      secrets_(secrets),
      progressFd_(progressFd) {
  const auto target = credentialTarget(remote.url);
  httpsOnly_ = target && target->protocol == "https";
  if (remote.credentials.present() && target &&
      remote.credentials.user.find('\n') == std::string::npos &&
      remote.credentials.password.find('\n') == std::string::npos)
    credentials_ =
        sealedMemoryFile(target->protocol + "\n" + target->host + "\n" + remote.credentials.user +
                         "\n" + remote.credentials.password + "\n");
  connection_ = connectionEnvironment(remote.connection, limits_.caFile);
}

std::vector<std::string> GitRunner::argv(const Step& step) const {
  const long stallSeconds =
      std::max<long>(1, static_cast<long>((limits_.stall.count() + 999) / 1000));
  std::vector<std::string> args = {
      "git",
      // Helpers of any other configuration are cleared first.
      "-c",
      "credential.helper=",
      "-c",
      "core.hooksPath=/dev/null",
      "-c",
      "core.askPass=",
      "-c",
      "core.fsmonitor=false",
      "-c",
      "http.lowSpeedLimit=1",
      "-c",
      "http.lowSpeedTime=" + std::to_string(stallSeconds),
      "-c",
      "http.followRedirects=initial",
      "-c",
      "protocol.ext.allow=never",
      "-c",
      "gc.auto=0",
      "-c",
      "maintenance.auto=false",
      "-c",
      "core.logAllRefUpdates=false",
      "-c",
      "advice.detachedHead=false",
  };
  if (httpsOnly_) {
    // curl follows a redirect only to the protocols git allows: an https
    // remote cannot send the clone, the credentials or the push to plain
    // http.
    args.push_back("-c");
    args.push_back("protocol.http.allow=never");
  }
  if (!step.remote) {
    // A local step never reaches the remote, not even for an object a
    // partial clone left there: that is a step that talks to the remote,
    // and says so.
    args.push_back("-c");
    args.push_back("protocol.allow=never");
  } else if (credentials_) {
    args.push_back("-c");
    args.push_back(std::string("credential.helper=") + kHelper);
  }
  if (step.inRepository) {
    args.push_back("-C");
    args.push_back(folder_);
  }
  args.insert(args.end(), step.args.begin(), step.args.end());
  return args;
}

std::vector<std::string> GitRunner::environment(const Step& step) const {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", "/nonexistent"},
      {"XDG_CONFIG_HOME", "/nonexistent"},
      {"LC_ALL", "C"},
      {"LANG", "C"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_ATTR_NOSYSTEM", "1"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_NO_REPLACE_OBJECTS", "1"},
  };
  // Commit times are local times, as the process sees them.
  // Nothing writes the environment once the settings are read.
  if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;  // NOLINT(concurrency-mt-unsafe)
  for (const auto& [name, value] : connection_) env[name] = value;
  for (const auto& [name, value] : step.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

GitResult<RunOutput> GitRunner::run(budget::CycleBudget& budget, const Step& step) const {
  const auto failStart = [&](const char* what, int err) {
    return GitError{FailureKind::Other, step.name + ": " + sys::callFailure(what, "git", err)};
  };
  Pipe in, out, err;
  if (!makePipe(in) || !makePipe(out) || !makePipe(err)) return failStart("pipe", errno);

  const std::vector<std::string> args = argv(step);
  const std::vector<std::string> env = environment(step);
  std::vector<char*> argvPtrs, envPtrs;
  for (const auto& a : args) argvPtrs.push_back(const_cast<char*>(a.c_str()));
  argvPtrs.push_back(nullptr);
  for (const auto& e : env) envPtrs.push_back(const_cast<char*>(e.c_str()));
  envPtrs.push_back(nullptr);

  // Only a step that talks to the remote gets the credentials.
  SpawnPlan plan{
      kGitProgram, argvPtrs.data(), envPtrs.data(), in.read.get(), out.write.get(), err.write.get(),
      -1};
  if (step.remote && credentials_) plan.credentials = credentials_.get();
  auto spawned = spawnTied(plan);
  if (!spawned) return GitError{FailureKind::Other, step.name + ": " + spawned.error()};
  const pid_t pid = *spawned;
  in.read.reset();
  out.write.reset();
  err.write.reset();

  // The process may be waited for through a descriptor: its end wakes the
  // poll like its output does, without reaping it.
  sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

  // The operation limit is the remote's: a local step has the cycle's
  // deadline alone. The budget bounds every wait and says alive.
  budget::CycleBudget part =
      budget.narrowed(step.remote ? budget.deadlineWithin(limits_.operation) : budget.deadline());
  // Only the clone and the push show what the server says; any other
  // step's server lines are dropped.
  ProgressWriter progress(step.showServerText ? progressFd_ : -1, secrets_);
  ErrorLines errorLines(progress, secrets_);
  RunOutput output;
  std::size_t written = 0;
  if (step.input.empty()) in.write.reset();
  bool exited = !pidfd;  // without a pidfd, wait for the pipes alone
  bool groupEnded = false, timedOut = false, tooLong = false;
  char buffer[65536];
  while (out.read || err.read || !exited) {
    part.alive();
    if (part.expired()) {
      timedOut = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    const auto add = [&](const sys::UniqueFd& fd, short events) {
      if (fd)
        fds[n++] = {fd.get(), events, 0};
      else
        fds[n++] = {-1, 0, 0};
    };
    add(out.read, POLLIN);
    add(err.read, POLLIN);
    add(in.write, POLLOUT);
    if (!exited)
      add(pidfd, POLLIN);
    else
      fds[n++] = {-1, 0, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(n), part.pollTimeout());
    if (ready < 0 && errno != EINTR) {
      timedOut = true;  // cannot wait any more: end it as at the deadline
      break;
    }
    if (fds[0].revents) {
      const ssize_t got = ::read(out.read.get(), buffer, sizeof buffer);
      if (got <= 0) {
        out.read.reset();
      } else if (output.out.size() + static_cast<std::size_t>(got) > step.maxOutput) {
        tooLong = true;
        break;
      } else {
        output.out.append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (fds[1].revents) {
      const ssize_t got = ::read(err.read.get(), buffer, sizeof buffer);
      if (got <= 0)
        err.read.reset();
      else
        errorLines.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    if (fds[2].revents) {
      const ssize_t put =
          writeNoSignal(in.write.get(), step.input.data() + written, step.input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == step.input.size())
        in.write.reset();
    }
    if (fds[3].revents) {
      exited = true;
      // Helpers git left behind would hold the pipes open; the leader is
      // not reaped yet, so the group cannot name anyone else.
      ::killpg(pid, SIGKILL);
      groupEnded = true;
    }
  }
  if (timedOut || tooLong || !groupEnded) ::killpg(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  errorLines.finish();
  output.err = errorLines.text();
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (timedOut) {
    if (!step.remote)
      return GitError{FailureKind::Other, step.name + ": no end within the update's deadline"};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.operation);
    return GitError{FailureKind::Unreachable, step.name + ": no end within the time allowed (" +
                                                  std::to_string(seconds.count()) +
                                                  " s, or the update's own deadline)"};
  }
  if (tooLong)
    return GitError{FailureKind::Other, step.name + ": more output than the " +
                                            std::to_string(step.maxOutput) + " bytes expected"};
  return output;
}

GitResult<RunOutput> GitRunner::check(budget::CycleBudget& budget, const Step& step) const {
  auto ran = run(budget, step);
  if (!ran) return ran;
  if (ran->status == 0) return ran;
  return failure(step, *ran);
}

GitError GitRunner::failure(const Step& step, const RunOutput& output) const {
  GitError error = classify(step.name, output.err, output.status, secrets_);
  // A local step's failure is this host's, whatever its text says.
  if (!step.remote) {
    error.kind = FailureKind::Other;
    return error;
  }
  const GitReading reading = readFailure(output.err);
  // curl's refusal of a redirect to a protocol git does not allow: for an
  // https remote, plain http.
  if (httpsOnly_ && reading.plainHttpRefused) {
    error.kind = FailureKind::PlainHttpRedirect;
    error.message = step.name +
                    ": the remote redirects from https to plain http, which is not "
                    "followed";
    return error;
  }
  // The stall limit is the runner's own: say so in its terms.
  if (reading.stalled) {
    const long seconds = std::max<long>(1, static_cast<long>((limits_.stall.count() + 999) / 1000));
    error.message = secrets_.redact(step.name + ": no progress for " + std::to_string(seconds) +
                                    " s (" + reasonOf(output.err) + ")");
  }
  return error;
}

}  // namespace ipsnare::git

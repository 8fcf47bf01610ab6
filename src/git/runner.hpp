// The one place that runs the git program. It alone builds a child's
// argument list and environment, hands over the credentials, bounds each
// run by the cycle's budget, ends the child's process group, and turns the
// exit status and standard error into a failure with a kind. Nothing else
// spawns git or reads what it prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "git/failure_kinds.hpp"
#include "git/redact.hpp"
#include "git/remote_access.hpp"
#include "result/result.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::git {

// The kinds of failure and the result that carries them are the shared
// Result's; these names stay while the steps move over to it.
using ipsnare::FailureKind;
using GitError = Error;
template <class T>
using GitResult = Result<T>;
struct Done {};
using GitStatus = Result<Done>;

// The limits of every operation that talks to the remote. git has no
// setting for the connection alone (curl's own 300 s applies), so
// `operation` bounds a connection that never completes as well.
struct NetworkLimits {
  // Fewer than one byte a second for this long fails the transfer (git's
  // http.lowSpeedLimit/lowSpeedTime; whole seconds, at least one).
  std::chrono::milliseconds stall{120'000};
  // The whole of one clone, fetch or push, also within the cycle's budget.
  std::chrono::milliseconds operation{300'000};
  // The certificates that HTTPS remotes are checked against, before any
  // the trap's environment names; empty (the product's value) leaves them
  // to the environment and the system's store. Only the test build sets
  // it, for a remote whose certificate the test made.
  std::string caFile;
};

// One run of git.
struct Step {
  std::string name;               // "clone", "fetch", ... for texts
  std::vector<std::string> args;  // after "git" and the runner's own options
  std::string input;              // standard input
  bool inRepository = true;       // runs in the working copy
  // Talks to the remote: only such a step gets the credentials' descriptor
  // and the operation limit; any other is kept from reaching the remote.
  bool remote = false;
  bool showServerText = false;             // the server's lines go to standard output
  std::size_t maxOutput = 16u << 20;       // standard output beyond this fails the step
  std::map<std::string, std::string> env;  // added to the clean environment
};

struct RunOutput {
  int status = 0;  // exit status; 128 + signal for a signal
  std::string out;
  std::string err;  // git's own lines (not the server's)
};

class GitRunner {
 public:
  // `folder` is the working copy; credentials are offered only to the
  // scheme and host (with port) of `remote.url`. Every text it gives out
  // and the server's progress (copied to `progressFd`, none when negative)
  // are masked with `secrets`, which must outlive the runner.
  GitRunner(const RemoteAccess& remote, std::string folder, NetworkLimits limits,
            const Secrets& secrets, int progressFd = 1);
  GitRunner(const GitRunner&) = delete;
  GitRunner& operator=(const GitRunner&) = delete;

  // Runs the step to its end, the deadline, or a failure to start. A
  // non-zero status is no failure here: see check().
  GitResult<RunOutput> run(budget::CycleBudget& budget, const Step& step) const;

  // run(), then a non-zero exit status is a failure classified from git's
  // standard error.
  GitResult<RunOutput> check(budget::CycleBudget& budget, const Step& step) const;

  // The failure a run that ended with a non-zero status stands for.
  GitError failure(const Step& step, const RunOutput& output) const;

  const std::string& folder() const { return folder_; }
  const NetworkLimits& limits() const { return limits_; }
  const Secrets& secrets() const { return secrets_; }

 private:
  std::vector<std::string> argv(const Step& step) const;
  std::vector<std::string> environment(const Step& step) const;

  std::string folder_;
  NetworkLimits limits_;
  const Secrets& secrets_;
  int progressFd_;
  sys::UniqueFd credentials_;  // sealed memfd read by the helper; none without credentials
  bool httpsOnly_ = false;     // the remote is https: no redirect to plain http
  std::map<std::string, std::string> connection_;  // proxies and certificates for git
};

// The plumbing steps' shorthands: a step in the runner's folder that does
// not talk to the remote, and a failure of no kind a caller tells apart.
inline Step localStep(std::string name, std::vector<std::string> args) {
  Step step;
  step.name = std::move(name);
  step.args = std::move(args);
  return step;
}
inline GitError otherFailure(std::string message) {
  return {FailureKind::Other, std::move(message)};
}

}  // namespace ipsnare::git

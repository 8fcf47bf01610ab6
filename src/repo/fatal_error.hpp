// The update task's fatal path: any failure it does not ignore is thrown as
// a FatalError and caught once, at the top of updateRunner, which prints it
// and ends the process with exit status 2.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "git/redact.hpp"
#include "result/result.hpp"

namespace ipsnare::repo {

class FatalError : public std::runtime_error {
 public:
  // Captures the call stack here, at the throw site, so the trace shows how
  // the update task got to the failure rather than where it was caught.
  explicit FatalError(const std::string& message);

  const std::vector<void*>& frames() const { return frames_; }

 private:
  std::vector<void*> frames_;
};

[[noreturn]] void raiseFatal(const std::string& message);

// Unwraps a Result, or ends the cycle through the fatal path with its error.
template <class T>
T valueOrFatal(Result<T>&& result) {
  if (!result.ok()) raiseFatal(result.error());
  return std::move(result).value();
}
inline void okOrFatal(const Status& status) {
  if (!status.ok()) raiseFatal(status.error());
}

// "panic: " + message + "\n", "\n", then one demangled frame per line.
// Secrets are redacted from all of it.
std::string formatFatalText(const std::string& message, const std::vector<void*>& frames,
                            const git::Secrets& secrets);

// Writes the fatal text to standard error in one write, without a log
// record, and exits with status 2 without running destructors of other
// threads' state. A log writer stuck in its write delays it a few seconds
// at most.
[[noreturn]] void exitWithFatal(const std::string& message, const std::vector<void*>& frames,
                                const git::Secrets& secrets);

// The exit status of a mistake in the settings (EX_CONFIG): the operator has
// to change something before a restart can help, and the unit does not
// restart the trap for it.
inline constexpr int kConfigErrorStatus = 78;

// Writes the text, secrets redacted, as one "fatal" log record and ends the
// process with kConfigErrorStatus. The text names the setting, its value and
// what to change.
[[noreturn]] void exitWithConfigError(const std::string& text, const git::Secrets& secrets);

}  // namespace ipsnare::repo

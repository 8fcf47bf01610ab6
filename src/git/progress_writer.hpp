// Copies the git server's progress messages to standard output. The server
// text may be split anywhere between callbacks, so it is buffered up to each
// line end ("\r" or "\n") and redacted as whole lines: a secret split across
// two callbacks is still caught. A line too long to hold is masked before
// it is cut, so a secret across the cut is caught too.
#pragma once

#include <string>
#include <string_view>

#include "git/redact.hpp"

namespace ipsnare::git {

class ProgressWriter {
 public:
  // Secrets are masked with `secrets`, which must outlive the writer.
  ProgressWriter(int fd, const Secrets& secrets);
  ~ProgressWriter();
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  void feed(std::string_view chunk);
  // Writes whatever is buffered (a last line without line end).
  void flush();

  // A C callback with a ProgressWriter as payload.
  static int callback(const char* text, int length, void* payload) noexcept;

 private:
  void emit(std::string_view masked);

  int fd_;
  const Secrets& secrets_;
  std::string pending_;
};

}  // namespace ipsnare::git

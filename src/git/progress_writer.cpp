// Line-buffered, redacting copy of server progress to standard output.
#include "git/progress_writer.hpp"

#include "git/redact.hpp"
#include "log/outside_text.hpp"
#include "sys/fd_io.hpp"

namespace ipsnare::git {

namespace {
// A server that never sends a line end must not grow the buffer for ever.
constexpr std::size_t kMaxPending = 64 * 1024;
}  // namespace

ProgressWriter::ProgressWriter(int fd, const Secrets& secrets) : fd_(fd), secrets_(secrets) {}

ProgressWriter::~ProgressWriter() { flush(); }

void ProgressWriter::feed(std::string_view chunk) {
  for (char c : chunk) {
    pending_ += c;
    if (c == '\n' || c == '\r') {
      emit(secrets_.redact(pending_));
      pending_.clear();
    } else if (pending_.size() >= kMaxPending) {
      // Masked before it is cut: a secret across the cut stays whole.
      emit(secrets_.redactFront(pending_));
    }
  }
}

void ProgressWriter::flush() {
  if (pending_.empty()) return;
  emit(secrets_.redact(pending_));
  pending_.clear();
}

void ProgressWriter::emit(std::string_view masked) {
  // Progress is informational; a closed stdout is no failure. Its line ends
  // ("\r" redraws a progress line) stay; other control characters of the
  // server's text do not reach the terminal.
  if (fd_ < 0) return;
  (void)sys::writeAll(fd_, log::escapeControls(masked, "\r\n"));
}

int ProgressWriter::callback(const char* text, int length, void* payload) noexcept {
  // Called from C: nothing may unwind through it.
  try {
    if (length > 0)
      static_cast<ProgressWriter*>(payload)->feed(
          std::string_view(text, static_cast<std::size_t>(length)));
  } catch (...) {
  }
  return 0;
}

}  // namespace ipsnare::git

// Fatal path of the update task: capture, format and print the trace.
#include "repo/fatal_error.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "log/log.hpp"
#include "log/outside_text.hpp"

namespace ipsnare::repo {

namespace {

// Turns an error of the update task into a printed trace and the end of the process. raiseFatal
// throws a FatalError, whose constructor records bare return addresses; formatFatalText later
// resolves them to names and masks secrets, and exitWithFatal writes the text and exits with
// status 2. exitWithConfigError is a separate way out for wrong settings, with a log record and no
// trace. Stacks deeper than this many frames are cut off.
constexpr int kMaxFrames = 64;

std::vector<void*> captureFrames() {
  void* buffer[kMaxFrames];
  const int n = ::backtrace(buffer, kMaxFrames);
  // Drop this helper and the FatalError constructor.
  const int skip = n > 2 ? 2 : 0;
  return std::vector<void*>(buffer + skip, buffer + n);
}

// backtrace_symbols gives "module(mangled+0xoff) [0xaddr]"; show the
// demangled function when the symbol is known, else the raw text.
std::string describeFrame(const char* symbol) {
  std::string text(symbol);
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // An empty name, as in "prog(+0x1a) [0x5d]", leaves nothing to demangle, so the raw text is
  // kept.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // A plain C name such as "main" does not demangle and is shown as it stands.
  const std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const auto close = text.find(')', plus);
  const std::string offset =
      close == std::string::npos ? std::string() : text.substr(plus, close - plus);
  // "prog(_Z3foov+0x1a) [0x5d]" comes out as "foo() +0x1a (prog)".
  return name + " " + offset + " (" + text.substr(0, open) + ")";
}

}  // namespace

FatalError::FatalError(const std::string& message)
    : std::runtime_error(message), frames_(captureFrames()) {}

void raiseFatal(const std::string& message) { throw FatalError(message); }

std::string formatFatalText(const std::string& message, const std::vector<void*>& frames,
                            const git::Secrets& secrets) {
  // The message may carry outside text (a list entry, a server's error).
  std::string text = "panic: " + log::escapeControls(message) + "\n\n";
  if (!frames.empty()) {
    // One malloc block holds the array and its strings, so freeing the array releases everything.
    // It is null when memory ran out, and each frame then prints as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(
        ::backtrace_symbols(const_cast<void* const*>(frames.data()),
                            static_cast<int>(frames.size())),
        &std::free);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      text += "\t";
      text += symbols ? describeFrame(symbols.get()[i]) : std::string("?");
      text += "\n";
    }
  }
  return secrets.redact(text);
}

void exitWithFatal(const std::string& message, const std::vector<void*>& frames,
                   const git::Secrets& secrets) {
  log::exitWithText(formatFatalText(message, frames, secrets), 2);
}

// Stops the build if the number written out in the header ever differs from the system's
// EX_CONFIG.
static_assert(kConfigErrorStatus == EX_CONFIG);

void exitWithConfigError(const std::string& text, const git::Secrets& secrets) {
  log::logFatalAndExit(secrets.redact(text), kConfigErrorStatus);
}

}  // namespace ipsnare::repo

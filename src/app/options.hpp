// The command line. The trap takes its settings from the environment alone;
// the only arguments it looks at are three options that answer and end, and
// the subcommands "export" and "merge" as the first argument, which read
// options of their own. Anything else that looks like an option is refused before anything
// is touched, so that a mistyped "-h" never starts a trap.
#pragma once

#include <span>
#include <string>

namespace ipsnare::app {

// The exit status of a command line the program does not understand
// (EX_USAGE).
inline constexpr int kUsageStatus = 64;

enum class Action {
  Run,      // no option: the trap starts
  Help,     // --help
  Version,  // --version
  Check,    // --check: check the settings, print the verdicts, end
  Usage,    // an argument starting with "-" that is none of them
  Export,   // "export" first: the arguments after it are the export's
  Merge,    // "merge" first: the merger, with the arguments after it
};

struct Options {
  Action action = Action::Run;
  std::string refused;  // the first refused argument, for Action::Usage
};

// Reads main's arguments after the program name. "export" as the first
// argument wins; then any refused argument; otherwise the first of the
// three options; arguments that do not start with "-" are ignored.
Options readOptions(std::span<char* const> argv);

}  // namespace ipsnare::app

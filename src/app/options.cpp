// The command line: the export subcommand, three options, everything else
// that starts with "-" refused.
#include "app/options.hpp"

#include <string_view>

namespace ipsnare::app {

Options readOptions(std::span<char* const> argv) {
  Options options;
  // A subcommand counts only as the first argument; what follows it is not looked at here.
  if (argv.size() > 1 && std::string_view(argv[1]) == "export") return {Action::Export, {}};
  if (argv.size() > 1 && std::string_view(argv[1]) == "merge") return {Action::Merge, {}};
  // An empty argv must not be cut at 1, which lies beyond its end.
  for (const char* argument : argv.subspan(argv.empty() ? 0 : 1)) {
    const std::string_view text = argument;
    Action action = Action::Usage;
    if (text == "--help")
      action = Action::Help;
    else if (text == "--version")
      action = Action::Version;
    else if (text == "--check")
      action = Action::Check;
    else if (!text.starts_with('-'))
      continue;
    if (action == Action::Usage) return {Action::Usage, std::string(text)};
    // The first option is kept, yet the loop goes on: "--help -x" is still refused, naming "-x".
    if (options.action == Action::Run) options.action = action;
  }
  return options;
}

}  // namespace ipsnare::app

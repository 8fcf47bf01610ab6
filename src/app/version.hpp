// The program's version and the answers to the command line's informational
// options: --version, --help, and the usage for a refused argument.
#pragma once

#include <string>
#include <string_view>

#include "app/options.hpp"

namespace ipsnare::app {

// The project version, with "+g<short commit>" when built from a git
// checkout: "1.0.0" or "1.0.0+g93d1375".
std::string_view versionText();

// What --help prints: the usage line, the options, the variables, the
// exit statuses, the manual page.
std::string helpText();

// Answers Help and Version on standard output (status 0, or 1 when the
// answer cannot be written) and Usage on standard error (the refused
// argument and the help, status 64).
int answerInformationOption(const Options& options);

}  // namespace ipsnare::app

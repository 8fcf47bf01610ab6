// The program's version and the two informational options, --version and
// --help: the only command-line arguments the program looks at.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ipsnare::app {

// The project version, with "+g<short commit>" when built from a git
// checkout: "1.0.0" or "1.0.0+g93d1375".
std::string_view versionText();

// What --help prints: the usage line, the variables, the manual page.
std::string helpText();

// When main's arguments (after the program name) hold --version or --help,
// prints the answer to the first of them on standard output and gives the
// exit status; nothing otherwise, and the program starts as usual. Every
// other argument is ignored.
std::optional<int> answerInformationOption(std::span<char* const> argv);

}  // namespace ipsnare::app

// ipsnare export: the shared list as a firewall set on standard output.
#pragma once

#include <span>

namespace ipsnare::app {

// Runs the export with the arguments after "export"; answers the exit
// status (see exportHelpText). Standard output gets the whole set or
// nothing; every diagnostic goes to standard error.
int runExportCommand(std::span<char* const> args);

}  // namespace ipsnare::app

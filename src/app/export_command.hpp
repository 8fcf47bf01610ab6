// ipsnare export: the shared list as a firewall set on standard output.
#pragma once

#include <span>

#include "config/env_file.hpp"
#include "config/settings.hpp"

namespace ipsnare::app {

// Runs the export with the arguments after "export" and the process's
// settings (read only when the list comes from the remote); answers the exit
// status (see exportHelpText). Standard output gets the whole set or
// nothing; every diagnostic goes to standard error.
int runExportCommand(std::span<char* const> args, const config::Settings& settings,
                     const config::EnvFileLoad& envFile);

}  // namespace ipsnare::app

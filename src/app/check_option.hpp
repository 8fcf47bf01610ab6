// ipsnare --check: the settings checked the way the service reads them, one
// line per check on standard output, without listening, writing the queue
// journal or touching the working copy.
#pragma once

#include "app/built_ins.hpp"
#include "config/env_file.hpp"
#include "config/settings.hpp"

namespace ipsnare::app {

// Runs the checks on the settings as start-up read them (after `envFile`)
// and prints "ok", "warning" or "error" and the finding, one line each.
// Answers the exit status: 0 when nothing is wrong, 78 when something is, 1
// when the lines cannot be written.
int runCheckOption(const config::Settings& settings, const config::EnvFileLoad& envFile,
                   const BuiltIns& builtIns);

}  // namespace ipsnare::app

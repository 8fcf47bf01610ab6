// Start-up: environment file, log level, the update task, the listeners.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/built_ins.hpp"

namespace ipsnare::app {

// Starts the trap; all configuration is in the environment. A mistake in the
// settings ends the process with status 78 before anything starts. Never
// returns.
[[noreturn]] void runApplication(const BuiltIns& builtIns = {});

// Makes the process non-dumpable (no core, no ptrace by other users).
void keepSecretsInProcess();

// A warning when ".env" is readable by group or others.
void warnAboutReadableEnvFile();

// The LISTEN value cut at every ",", exactly as written.
std::vector<std::string> splitListen(std::string_view value);

}  // namespace ipsnare::app

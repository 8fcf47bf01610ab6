// Start-up: environment file, log level, the update task, the listeners.
#pragma once

namespace ipsnare::app {

// Command-line arguments are ignored by design; all configuration is in the
// environment. Never returns.
[[noreturn]] void runApplication();

}  // namespace ipsnare::app

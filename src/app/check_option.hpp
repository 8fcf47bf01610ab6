// ipsnare --check: the settings checked the way the service reads them, one
// line per check on standard output, without listening, writing the queue
// journal or touching the working copy.
#pragma once

namespace ipsnare::app {

// Loads .env, runs the checks and prints "ok", "warning" or "error" and the
// finding, one line each. Answers the exit status: 0 when nothing is wrong,
// 78 when something is, 1 when the lines cannot be written.
int runCheckOption();

}  // namespace ipsnare::app
